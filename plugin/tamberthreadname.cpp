#include "tamberthreadname.h"

#include <QtCore/qstring.h>

#if __has_include(<pthread.h>)
#include <pthread.h>
#endif

void tamberNameThread(std::thread& thread, const QString& name) {
#if __has_include(<pthread.h>)
    // Linux refuses names of 16 bytes or more, and then keeps none.
    const QByteArray bytes = name.toUtf8().left(15);
    pthread_setname_np(thread.native_handle(), bytes.constData());
#else
    Q_UNUSED(thread);
    Q_UNUSED(name);
#endif
}
