#include "shared_bus.h"

#include <cstring>
#include <thread>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

bool SharedBus::join(const char*, Receive, std::string* error) {
    *error = "no shared bus on Windows";
    return false;
}
void SharedBus::send(uint8_t, const tamber_frame&, const ChannelRates&) {}
int64_t SharedBus::reserve(uint8_t, int64_t start_ns, int64_t) { return start_ns; }
void SharedBus::refresh_members() {}
void SharedBus::receive_loop() {}

#else

namespace {

// One frame between processes: the same machine, so the same layout.
struct Datagram {
    uint32_t magic;
    uint32_t sender;  // process id
    double nominal;
    double data;
    uint8_t bus;
    uint8_t fd;
    uint8_t reserved[6];
    tamber_frame frame;
};
constexpr uint32_t datagram_magic = 0x54454D31;  // "TEM1"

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

sockaddr_un address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

std::string member_path(const std::string& folder, uint32_t pid) {
    return folder + "/" + std::to_string(pid) + ".sock";
}

constexpr size_t timeline_size = 256 * sizeof(int64_t);

// The buses' time line of the folder, mapped; null when it cannot be (the
// buses are then shared but each process paces its own).
int64_t* map_timeline(const std::string& folder) {
    const std::string path = folder + "/timeline";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    void* mapped = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (static_cast<size_t>(st.st_size) >= timeline_size || ftruncate(fd, timeline_size) == 0)) {
        mapped = mmap(nullptr, timeline_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    return mapped == MAP_FAILED ? nullptr : static_cast<int64_t*>(mapped);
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
    if (!private_folder(root, error) || !private_folder(folder, error)) return false;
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
    const sockaddr_un a = address(path);
    // A file of our process id is a dead process's (ids are reused).
    if (abandoned(path)) unlink(path.c_str());
    if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || chmod(path.c_str(), 0600) != 0) {
        *error = path + ": " + std::strerror(errno);
        close(s);
        return false;
    }
    // A receiver that stops taking frames holds its senders for a second at most.
    const timeval limit{1, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int buffer = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    name_ = name;
    folder_ = folder;
    own_path_ = path;
    socket_ = s;
    receive_ = std::move(receive);
    scanned_mtime_ns_ = -1;
    timeline_.store(map_timeline(folder));
    std::thread([this] { receive_loop(); }).detach();
    // The socket file goes with a process that ends normally; a killed one's
    // is removed by the next sender.
    // A child forked without exec runs this too, and must leave the file of
    // the process that joined.
    static SharedBus* leaving = this;
    static pid_t joined_as = getpid();
    std::atexit([] {
        if (getpid() != joined_as) return;
        unlink(leaving->own_path_.c_str());
        // The last member takes the folder away.
        DIR* dir = opendir(leaving->folder_.c_str());
        bool others = false;
        while (const dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
            if (std::strstr(entry->d_name, ".sock") == nullptr) continue;
            // A killed member's file goes too; a live member keeps the folder.
            const std::string path = leaving->folder_ + "/" + entry->d_name;
            if (abandoned(path)) {
                unlink(path.c_str());
            } else {
                others = true;
            }
        }
        if (dir != nullptr) closedir(dir);
        if (others) return;
        unlink((leaving->folder_ + "/timeline").c_str());
        rmdir(leaving->folder_.c_str());
    });
    return true;
}

int64_t SharedBus::reserve(uint8_t bus, int64_t start_ns, int64_t duration_ns) {
    int64_t* timeline = timeline_.load(std::memory_order_acquire);
    if (timeline == nullptr) return start_ns;
    int64_t* free_at = &timeline[bus];
    int64_t seen = __atomic_load_n(free_at, __ATOMIC_ACQUIRE);
    for (;;) {
        const int64_t start = seen > start_ns ? seen : start_ns;
        if (__atomic_compare_exchange_n(free_at, &seen, start + duration_ns, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            return start;
        }
    }
}

void SharedBus::refresh_members() {
    struct stat st;
    if (stat(folder_.c_str(), &st) != 0) return;
    const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t now_ns = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    // The folder's time has a coarse grain: a member that joined within the
    // same tick as the last look would not change it again, so the folder is
    // read again for a moment after each change.
    if (mtime == scanned_mtime_ns_ && now_ns - mtime > 50'000'000) return;
    scanned_mtime_ns_ = mtime;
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

void SharedBus::send(uint8_t bus, const tamber_frame& frame, const ChannelRates& rates) {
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
    d.bus = bus;
    d.fd = rates.fd ? 1 : 0;
    d.frame = frame;
    const auto monotonic_ns = [] {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    };
    const int64_t now_ns = monotonic_ns();
    for (auto it = members_.begin(); it != members_.end();) {
        const std::string path = member_path(folder_, *it);
        const sockaddr_un a = address(path);
        // A member that took nothing for a whole wait (stopped, say, in a
        // debugger) is not waited for again until it takes frames: what does
        // not fit its queue meanwhile is lost to it alone.
        const auto stalled = stalled_until_.find(*it);
        const bool wait = stalled == stalled_until_.end() || stalled->second < now_ns;
        ssize_t sent;
        do {
            sent = sendto(socket_, &d, sizeof d, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT),
                          reinterpret_cast<const sockaddr*>(&a), sizeof a);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0 && (errno == ECONNREFUSED || errno == ENOENT)) {
            // A member gone without its file removed: nobody reads it again.
            if (errno == ECONNREFUSED) unlink(path.c_str());
            stalled_until_.erase(*it);
            it = members_.erase(it);
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // From the end of the wait: the next frame is not waited for.
            if (wait) stalled_until_[*it] = monotonic_ns() + 1'000'000'000;
        } else if (!wait) {
            stalled_until_.erase(stalled);
        }
        ++it;
    }
}

void SharedBus::receive_loop() {
    Datagram d;
    for (;;) {
        const ssize_t got = recv(socket_, &d, sizeof d, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return;
        if (got != static_cast<ssize_t>(sizeof d) || d.magic != datagram_magic) continue;
        {
            // A member that spoke is one to answer, even before the folder shows it.
            std::lock_guard<std::mutex> lock(heard_mutex_);
            heard_.insert(d.sender);
        }
        receive_(d.bus, d.frame, ChannelRates{d.nominal, d.data, d.fd != 0});
    }
}

#endif

}  // namespace tamber::emu
