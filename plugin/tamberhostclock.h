// The steady host clock that counts whole wraps of an adapter's 32-bit
// microsecond counter. Never set back, unlike the wall clock.
#ifndef TAMBERHOSTCLOCK_H
#define TAMBERHOSTCLOCK_H

#include <QtCore/qglobal.h>

// Microseconds on the steady clock, from an arbitrary origin.
qint64 tamberHostClockUs();

// Replaces the clock, so that tests can let hours pass; null restores the
// steady clock.
void tamberSetHostClockForTesting(qint64 (*clock)());

#endif  // TAMBERHOSTCLOCK_H
