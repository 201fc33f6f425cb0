#include "tamberpostedcall.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace {

struct Freed {
    Freed* next;
};

// Never destroyed: Qt deletes the events still pending when their object
// goes, which may be during the process's static destruction.
struct FreeList {
    std::mutex mutex;
    Freed* head = nullptr;
};

FreeList& freeList() {
    static FreeList* const list = new FreeList();
    return *list;
}

}  // namespace

TamberPostedCall::TamberPostedCall(std::function<void()> call) : QEvent(eventType()), call(std::move(call)) {
    made.store(true, std::memory_order_release);
}

void TamberPostedCall::run() {
    made.load(std::memory_order_acquire);
    call();
}

QEvent::Type TamberPostedCall::eventType() {
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

void* TamberPostedCall::operator new(std::size_t size) {
    FreeList& list = freeList();
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        if (Freed* reused = list.head) {
            list.head = reused->next;
            return reused;
        }
    }
    // The class is final: every block is of its size, and holds a link.
    return ::operator new(std::max(size, sizeof(Freed)));
}

void TamberPostedCall::operator delete(void* storage) {
    if (storage == nullptr) return;
    FreeList& list = freeList();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.head = new (storage) Freed{list.head};
}
