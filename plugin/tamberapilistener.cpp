#include "tamberapilistener.h"

#include <QtCore/qthread.h>

#include "tamberapidevice.h"

TamberApiListener::TamberApiListener(TamberApiDevice* device) : device(device), thread(new QThread) {}

TamberApiListener::~TamberApiListener() { delete thread; }

bool TamberApiListener::isRunning() const { return running.load(); }

void TamberApiListener::run() {
    device->readLoop();
    // Straight to finished instead of into an event loop.
    thread->quit();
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
    thread->wait();
}
