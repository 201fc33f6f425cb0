// Tells an adapter that is gone from one that only failed for a moment, from
// the outcomes of the receive loop's reads. Used on the listener's thread
// only.
#ifndef TAMBERADAPTERWATCH_H
#define TAMBERADAPTERWATCH_H

#include <QtCore/qglobal.h>

#include "tamber.h"

class TamberAdapterWatch {
  public:
    // How long reads must keep failing for want of a posted read.
    static constexpr qint64 goneAfterUs = 100000;

    // After a read that delivered nothing, with its result and the record's
    // last_error: true once the adapter counts as gone.
    bool goneAfterEmptyRead(bool readResult, tamber_err error);
    // After a read that delivered records.
    void delivered();

  private:
    bool failing = false;
    qint64 failingSinceUs = 0;
};

#endif  // TAMBERADAPTERWATCH_H
