#include "shared_bus.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "paced_bus.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "shared_bus_state.h"
#endif

namespace tamber::emu {
bool SharedBus::valid_name(const char* name) {
    if (name == nullptr) return false;
    size_t length = 0;
    for (; name[length] != 0; ++length) {
        const char c = name[length];
        const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '-';
        if (!word || length == 64) return false;
    }
    return length > 0;
}

bool SharedBus::joined() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return socket_ >= 0;
}

#ifdef _WIN32

struct SharedBus::State {};
bool SharedBus::join(const char*, Receive, std::string* error) {
    *error = "no shared bus on Windows";
    return false;
}
void SharedBus::leave() {}
void SharedBus::send(uint8_t, const tamber_frame&, const ChannelRates&, uint64_t) {}
void SharedBus::refresh_members() {}
void SharedBus::receive_loop() {}
bool SharedBus::send_one(const std::string&, const void*, size_t, bool) { return false; }

#else

using namespace shared_state;

namespace {

// The most a sender waits for a member that takes nothing.
constexpr int64_t send_limit_ns = 1'000'000'000;

int64_t wall_ns() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A folder of ours alone: made 0700 if missing, and refused if it is a link,
// not a folder, someone else's or open to others.
bool private_folder(const std::string& path, std::string* error) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        *error = path + ": not a folder of this user's alone (0700)";
        return false;
    }
    return true;
}

// The runtime folder's lock, held while members come and go. Each lock opens
// the folder afresh: flock belongs to the open file, so two threads of one
// process exclude each other too.
class FolderLock {
  public:
    explicit FolderLock(const std::string& root)
        : fd_(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_;
};

sockaddr_un address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

std::string member_path(const std::string& folder, uint32_t pid) {
    return folder + "/" + std::to_string(pid) + ".sock";
}

// A socket file that no process reads: connecting to it is refused.
bool abandoned(const std::string& path) {
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const sockaddr_un a = address(path);
    const bool refused =
        connect(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    close(probe);
    return refused;
}

// Whether another live member's socket is in the folder; the files of dead
// ones are removed on the way. The folder lock held.
bool others_alive(const std::string& folder, const std::string& own_path) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool others = false;
    while (const dirent* entry = readdir(dir)) {
        if (std::strstr(entry->d_name, ".sock") == nullptr) continue;
        const std::string path = folder + "/" + entry->d_name;
        if (path == own_path) continue;
        if (abandoned(path)) {
            unlink(path.c_str());
        } else {
            others = true;
        }
    }
    closedir(dir);
    return others;
}

// The folder's bus lines, mapped; null when they cannot be (the buses are
// then shared but each process paces its own). The first member starts them
// afresh: what a file holds with no member alive is an earlier run's, maybe
// of an earlier boot, whose clock times mean nothing now.
SharedBus::State* map_state(const std::string& folder, bool first) {
    const std::string path = folder + "/timeline";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    void* mapped = MAP_FAILED;
    const off_t size = sizeof(SharedBus::State);
    const bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    const bool sized = ours && (first ? ftruncate(fd, 0) == 0 && ftruncate(fd, size) == 0
                                      : st.st_size >= size || ftruncate(fd, size) == 0);
    if (sized) {
        mapped = mmap(nullptr, sizeof(SharedBus::State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    return mapped == MAP_FAILED ? nullptr : static_cast<SharedBus::State*>(mapped);
}

}  // namespace

bool SharedBus::join(const char* name, Receive receive, std::string* error) {
    if (!valid_name(name)) {
        *error = "not a simple word ([A-Za-z0-9_-]{1,64})";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ >= 0) {
        if (name_ == name) return true;
        *error = "this process already shares its buses as " + name_;
        return false;
    }
    std::string root;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        root = std::string(runtime) + "/tamber-emu";
    } else {
        root = "/tmp/tamber-emu-" + std::to_string(geteuid());
    }
    const std::string folder = root + "/" + name;
    if (!private_folder(root, error)) return false;
    const uint32_t pid = static_cast<uint32_t>(getpid());
    const std::string path = member_path(folder, pid);
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        *error = path + ": too long for a socket";
        return false;
    }
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    State* state = nullptr;
    {
        // A last member leaving takes the folder away only under this lock.
        FolderLock held(root);
        if (!private_folder(folder, error)) {
            close(s);
            return false;
        }
        const sockaddr_un a = address(path);
        // A file of our process id is a dead process's (ids are reused).
        if (abandoned(path)) unlink(path.c_str());
        if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || chmod(path.c_str(), 0600) != 0) {
            *error = path + ": " + std::strerror(errno);
            close(s);
            return false;
        }
        state = map_state(folder, !others_alive(folder, path));
        if (state != nullptr) slot_.store(claim_slot(state, pid));
    }
    // A receiver that stops taking frames holds its senders for a second at most.
    const timeval limit{1, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int buffer = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    name_ = name;
    root_ = root;
    folder_ = folder;
    own_path_ = path;
    socket_ = s;
    joined_as_ = static_cast<int>(pid);
    receive_ = std::move(receive);
    scanned_mtime_ns_ = -1;
    if (state != nullptr) {
        // The turns before the join were carried without this process.
        std::lock_guard<std::mutex> seen(seen_mutex_);
        for (size_t bus = 0; bus < seen_.size(); ++bus) seen_[bus] = load(state->lines[bus].taken);
    }
    state_.store(state, std::memory_order_release);
    std::thread([this] { receive_loop(); }).detach();
    return true;
}

void SharedBus::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ < 0 || joined_as_ != getpid()) return;
    FolderLock held(root_);
    unlink(own_path_.c_str());
    State* state = state_.load(std::memory_order_acquire);
    const size_t slot = slot_.load();
    if (state != nullptr && slot != no_slot) {
        for (uint64_t& b : state->slots[slot].bids) store(b, uint64_t{0});
        store(state->slots[slot].pid, uint32_t{0});
    }
    // The last member takes the folder away.
    if (others_alive(folder_, own_path_)) return;
    unlink((folder_ + "/timeline").c_str());
    rmdir(folder_.c_str());
}

void SharedBus::refresh_members() {
    struct stat st;
    if (stat(folder_.c_str(), &st) != 0) return;
    const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    // The folder's time has a coarse grain: a member that joined within the
    // same tick as the last look would not change it again. So the folder is
    // read again while the last look was within a grain of that time.
    if (mtime == scanned_mtime_ns_ && scanned_at_ns_ - mtime > 50'000'000) return;
    scanned_mtime_ns_ = mtime;
    scanned_at_ns_ = wall_ns();
    DIR* dir = opendir(folder_.c_str());
    if (dir == nullptr) return;
    const uint32_t own = static_cast<uint32_t>(getpid());
    members_.clear();
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        if (end != entry->d_name && std::strcmp(end, ".sock") == 0 && pid != own && pid <= UINT32_MAX) {
            members_.insert(static_cast<uint32_t>(pid));
        }
    }
    closedir(dir);
}

// One datagram to one member: sent, or false with errno. A wait for a full
// receiver lasts send_limit_ns in all, however often signals break into it.
bool SharedBus::send_one(const std::string& path, const void* data, size_t size, bool wait) {
    const sockaddr_un a = address(path);
    const int64_t deadline = steady_ns() + send_limit_ns;
    bool shortened = false;
    ssize_t sent;
    for (;;) {
        sent = sendto(socket_, data, size, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT),
                      reinterpret_cast<const sockaddr*>(&a), sizeof a);
        if (sent >= 0 || errno != EINTR) break;
        const int64_t left = deadline - steady_ns();
        if (!wait || left <= 0) {
            errno = EAGAIN;
            break;
        }
        const timeval limit{static_cast<time_t>(left / 1'000'000'000),
                            static_cast<suseconds_t>(left % 1'000'000'000 / 1000 + 1)};
        setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        shortened = true;
    }
    const int error = errno;
    if (shortened) {
        const timeval limit{1, 0};
        setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    errno = error;
    return sent >= 0;
}

void SharedBus::send(uint8_t bus, const tamber_frame& frame, const ChannelRates& rates, uint64_t turn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ < 0) return;
    refresh_members();
    {
        std::lock_guard<std::mutex> heard(heard_mutex_);
        members_.insert(heard_.begin(), heard_.end());
        heard_.clear();
    }
    Datagram d{};
    d.magic = datagram_magic;
    d.sender = static_cast<uint32_t>(getpid());
    d.nominal = rates.nominal;
    d.data = rates.data;
    d.turn = turn;
    d.bus = bus;
    d.fd = rates.fd ? 1 : 0;
    d.frame = frame;
    for (auto it = members_.begin(); it != members_.end();) {
        const std::string path = member_path(folder_, *it);
        // A member that took nothing for a whole wait (stopped, say, in a
        // debugger) is not waited for again until it takes frames: what does
        // not fit its queue meanwhile is lost to it alone.
        const bool wait = stalled_.count(*it) == 0;
        if (send_one(path, &d, sizeof d, wait)) {
            stalled_.erase(*it);
        } else if (errno == ECONNREFUSED || errno == ENOENT) {
            // A member gone without its file removed: nobody reads it again.
            // The file is looked at again under the folder lock, as a joiner
            // given the dead one's process id may have bound it meanwhile.
            if (errno == ECONNREFUSED) {
                FolderLock held(root_);
                if (abandoned(path)) unlink(path.c_str());
            }
            stalled_.erase(*it);
            it = members_.erase(it);
            continue;
        } else if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait) {
            stalled_.insert(*it);
        }
        ++it;
    }
}

void SharedBus::receive_loop() {
    Datagram d;
    const uint32_t own = static_cast<uint32_t>(getpid());
    for (;;) {
        const ssize_t got = recv(socket_, &d, sizeof d, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return;
        if (got != static_cast<ssize_t>(sizeof d) || d.magic != datagram_magic) continue;
        // This process never sends to itself: a datagram that says so is no
        // member's, and must not make it one.
        if (d.sender == own) continue;
        {
            // A member that spoke is one to answer, even before the folder shows it.
            std::lock_guard<std::mutex> lock(heard_mutex_);
            heard_.insert(d.sender);
        }
        receive_(d.bus, d.frame, ChannelRates{d.nominal, d.data, d.fd != 0});
        if (d.turn != 0) saw(d.bus, d.turn);
    }
}

#endif

}  // namespace tamber::emu
