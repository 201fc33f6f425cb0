// The plug-in's own logging category, "tamber.canbus": its warnings are on,
// its debug lines off unless asked for, as with Qt's own plug-ins, e.g.
// QT_LOGGING_RULES="tamber.canbus.debug=true".
#ifndef TAMBERLOGGING_H
#define TAMBERLOGGING_H

#include <QtCore/qloggingcategory.h>

Q_DECLARE_LOGGING_CATEGORY(tamberCanBus)

#endif  // TAMBERLOGGING_H
