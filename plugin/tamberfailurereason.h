// Why a connect or a send failed, in words, for the plug-in's warning line
// and the device's errorString.
#ifndef TAMBERFAILUREREASON_H
#define TAMBERFAILUREREASON_H

#include <QtCore/qstring.h>

#include "tamber.h"

// The reason behind a failed open, timing, start or send call, from the code
// it left in the record's last_error: the access library's own text for it.
// Timing searches that found nothing have their own words, which name the
// bitrates (tamberTimingFailureReason).
QString tamberFailureReason(tamber_err error);

// A failed timing call: the bitrates when no timing reached them, otherwise
// as tamberFailureReason. `dataBitRate` is 0 for a classic connect.
QString tamberTimingFailureReason(tamber_err error, int bitRate, int dataBitRate);

#endif  // TAMBERFAILUREREASON_H
