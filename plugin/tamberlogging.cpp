#include "tamberlogging.h"

// Debug lines off unless asked for, as Qt's own qt.* categories are.
Q_LOGGING_CATEGORY(tamberCanBus, "tamber.canbus", QtInfoMsg)
