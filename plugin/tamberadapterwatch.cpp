#include "tamberadapterwatch.h"

#include "tamberhostclock.h"

bool TamberAdapterWatch::goneAfterEmptyRead(bool readResult, tamber_err error) {
    // A read that succeeded, waited out its limit or failed on its own had
    // a read posted: the adapter is there, whatever failed before.
    if (readResult) {
        failing = false;
        return false;
    }
    switch (error) {
        case TAMBER_ERR_SUBMIT_READ:
            break;
        case TAMBER_ERR_READ_TIMEOUT:
        case TAMBER_ERR_READ_WAIT:
        case TAMBER_ERR_READ_RESULT:
            failing = false;
            return false;
        default:
            // The application's thread stored its own outcome in between
            // (a send, a request): this read tells nothing.
            return false;
    }
    const qint64 now = tamberHostClockUs();
    if (!failing) {
        failing = true;
        failingSinceUs = now;
        return false;
    }
    return now - failingSinceUs >= goneAfterUs;
}

void TamberAdapterWatch::delivered() { failing = false; }
