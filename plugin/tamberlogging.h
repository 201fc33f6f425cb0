// The plug-in's own logging category, "tamber.canbus": on by default, as
// qDebug() lines are, and switched off by name without muting the
// application, e.g. QT_LOGGING_RULES="tamber.*.debug=false".
#ifndef TAMBERLOGGING_H
#define TAMBERLOGGING_H

#include <QtCore/qloggingcategory.h>

Q_DECLARE_LOGGING_CATEGORY(tamberCanBus)

#endif  // TAMBERLOGGING_H
