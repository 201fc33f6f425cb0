#include "tamberapilistener.h"

#include <QtCore/qthread.h>

#include "tamberapidevice.h"

TamberApiListener::TamberApiListener(TamberApiDevice* device, const QString& interfaceName)
    : device(device), thread(new QThread) {
    // Named in tools that list threads (top, perf): the adapter it reads.
    thread->setObjectName(interfaceName + QStringLiteral(" rx"));
}

TamberApiListener::~TamberApiListener() { delete thread; }

bool TamberApiListener::isRunning() const { return running.load(); }

void TamberApiListener::setAdapterGone() { gone = true; }

void TamberApiListener::run() {
    device->readLoop();
    if (gone) emit adapterGone();
    // Straight to finished instead of into an event loop.
    thread->quit();
    loopEnded.store(true, std::memory_order_release);
}

void TamberApiListener::startThread() {
    running.store(true);
    moveToThread(thread);
    connect(thread, SIGNAL(started()), this, SLOT(run()));
    thread->start(QThread::InheritPriority);
}

void TamberApiListener::stopThread() {
    if (!running.load()) return;
    running.store(false);
    // After the flag: a read the loop begins before it sees the flag ends
    // at once all the same.
    device->interruptRead();
    thread->wait();
    // A thread that had finished already (its adapter gone) is seen finished
    // under Qt's own lock; this orders all that the loop and its signal did
    // before the release that follows, for tools that cannot see into Qt.
    loopEnded.load(std::memory_order_acquire);
}
