/*
 * Defines the logging category that the header declares for its users.
 */
#include "tamberlogging.h"

Q_LOGGING_CATEGORY(tamberCanBus, "tamber.canbus")
