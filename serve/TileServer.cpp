/*
 * Serves tile layers over HTTP with cpp-httplib's accepting loop and parser, but its own threads,
 * idle waits and socket reads. An accepted socket goes through the pool's queue to a worker, which
 * reads requests one after another through a buffered stream until a limit, an error, an idle time
 * or a stop ends the connection. Each parsed request reaches Impl::answer through the pre-routing
 * handler and is sent on to layer.json, a tile or the health figures. The calls come in the order
 * bind, run, stop; run blocks, so stop comes from another thread.
 */
#include "serve/TileServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Not negative, as poll takes a negative timeout for waiting without end; cut at 2^30 ms so that
// the count fits an int.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// One connection's socket as cpp-httplib reads and writes it: reads
// buffered (its line reader takes a byte at a time), each within the read
// timeout and the request's deadline, a request's bytes bounded; writes
// whole within the write timeout.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int sock, const ServeSettings& s) : sock_(sock), settings_(s) {}

    // Before each request: its deadline and its count of bytes start.
    void start_request() {
        // The buffer is left as it is: with pipelined requests the start of the next one may have
        // come with the last.
        deadline_ = Clock::now() + std::chrono::milliseconds(settings_.request_timeout_ms);
        // Counts the bytes handed to the parser, not those received, so a request already in the
        // buffer is charged to itself.
        bytes_ = 0;
    }
    bool buffered() const { return begin_ < end_; }

    // Buffered bytes have left the socket, so poll would not report them.
    bool is_readable() const override { return buffered() || wait(POLLIN, settings_.read_timeout_ms); }
    bool is_writable() const override { return wait(POLLOUT, settings_.write_timeout_ms); }

    ssize_t read(char* ptr, std::size_t size) override {
        // With 8192 bytes allowed and 8000 handed out, a call gets at most 192; once those are
        // taken the next gets -1.
        if (bytes_ >= settings_.request_bytes) return -1;
        size = std::min(size, settings_.request_bytes - bytes_);
        if (!buffered()) {
            // The shorter of the two times holds: a client that sends a byte now and then renews
            // the read timeout, but not the deadline.
            const int within = std::min(settings_.read_timeout_ms, remaining_ms(deadline_));
            if (within <= 0 || !wait(POLLIN, within)) return -1;
            ssize_t n;
            do n = ::recv(sock_, buffer_, sizeof buffer_, 0);
            while (n < 0 && errno == EINTR);
            // 0 is the peer's close and goes to httplib as it is.
            if (n <= 0) return n;
            begin_ = 0, end_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        bytes_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        std::size_t sent = 0;
        while (sent < size) {
            // The timeout starts again for each wait: it bounds a stall, not the whole response.
            if (!wait(POLLOUT, settings_.write_timeout_ms)) return -1;
            // MSG_NOSIGNAL makes a closed peer an error of this call instead of a SIGPIPE, which
            // by default ends the process.
            const ssize_t n = ::send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return -1;
            sent += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    int socket() const override { return sock_; }

private:
    // Also true on a hang-up or a socket error, which poll reports unasked; the recv or send that
    // follows then gives the result.
    bool wait(short events, int ms) const {
        pollfd p{sock_, events, 0};
        int r;
        do r = ::poll(&p, 1, ms);
        while (r < 0 && errno == EINTR);
        return r > 0;
    }
    void address(bool local, std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t length = sizeof a;
        const int r = local ? getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &length)
                            : getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &length);
        // Stays so when the call fails; a family other than IPv4 and IPv6 also ends with an empty
        // ip and port -1.
        ip.clear(), port = -1;
        if (r != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (a.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    int sock_;
    const ServeSettings& settings_;
    Clock::time_point deadline_{};
    std::size_t bytes_ = 0;
    char buffer_[4096];
    std::size_t begin_ = 0, end_ = 0;
};

// Set on the accepting thread while it runs a connection that no thread
// can take: the connection is answered 503 and closed at once.
thread_local bool t_refusing = false;

// The connections' threads: each takes an accepted connection and serves
// it to its end. Up to `waiting` connections wait for a thread; the
// accepting thread answers the others itself (t_refusing).
class ConnectionPool final : public httplib::TaskQueue {
public:
    ConnectionPool(std::size_t threads, std::size_t waiting) : waiting_limit_(waiting) {
        for (std::size_t t = 0; t < threads; ++t) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break; // fewer threads serve
            }
        }
        // Set while the threads already run, without the lock: work() does not read it, and
        // enqueue comes after the constructor.
        threads_count_ = threads_.size();
    }

    void enqueue(std::function<void()> fn) override {
        {
            std::unique_lock<std::mutex> lock(lock_);
            // With 4 threads busy and a limit of 2, two connections queue and the next is refused.
            // While a thread is free a connection is queued even with a limit of 0.
            if (!shutdown_ && (busy_ + jobs_.size() < threads_count_ || jobs_.size() < waiting_limit_)) {
                jobs_.push_back(std::move(fn));
                waiting_count_ = jobs_.size();
                lock.unlock();
                // Notified with the lock released, so that the woken thread does not run into it.
                ready_.notify_one();
                return;
            }
        }
        // fn leads to process_and_close_socket on this same thread, which reads the flag. The
        // accepting loop stands still meanwhile, so that path must not block.
        t_refusing = true;
        fn();
        t_refusing = false;
    }

    void shutdown() override {
        {
            const std::lock_guard<std::mutex> lock(lock_);
            shutdown_ = true;
        }
        ready_.notify_all();
        // Workers leave once the queue is empty, so the join also waits for the connections still
        // queued.
        for (std::thread& t : threads_) t.join();
    }

    // Connections waiting for a thread, for the idle ones to give theirs up.
    std::size_t waiting() const { return waiting_count_.load(std::memory_order_relaxed); }

private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(lock_);
                ready_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
                if (jobs_.empty()) return; // shut down, and every waiting connection served
                fn = std::move(jobs_.front());
                jobs_.pop_front();
                waiting_count_ = jobs_.size();
                // Counted under the same lock as the pop: enqueue would otherwise see a free
                // thread where there is none.
                ++busy_;
            }
            fn();
            // This lock ends with the round, before the next one locks again.
            const std::lock_guard<std::mutex> lock(lock_);
            --busy_;
        }
    }

    const std::size_t waiting_limit_;
    std::size_t threads_count_ = 0, busy_ = 0;
    std::vector<std::thread> threads_;
    std::deque<std::function<void()>> jobs_;
    std::atomic<std::size_t> waiting_count_{0};
    bool shutdown_ = false;
    std::mutex lock_;
    std::condition_variable ready_;
};

// cpp-httplib's server with our connections: it accepts and hands each
// socket to the pool, and process_and_close_socket serves it here, through
// ConnectionStream and httplib's own parsing of each request
// (process_request).
class Front final : public httplib::Server {
public:
    explicit Front(const ServeSettings& settings) : settings_(settings), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        new_task_queue = [this] {
            // The pool made ahead (start_pool) or now; httplib owns it.
            ConnectionPool* pool = ready_.exchange(nullptr);
            if (pool == nullptr) pool = new ConnectionPool(settings_.connections, settings_.waiting);
            pool_ = pool;
            return pool;
        };
    }
    ~Front() override {
        delete ready_.exchange(nullptr);
        if (wake_ >= 0) ::close(wake_);
    }

    // Starts the connections' threads before the accepting loop, so that it
    // accepts from its first moment.
    void start_pool() {
        delete ready_.exchange(new ConnectionPool(settings_.connections, settings_.waiting));
    }

    // From now on no connection waits for another request.
    void stopping() {
        // Set before the wake-up, so that a woken thread finds it. The eventfd is not read back
        // and so stays readable: it ends the polls of all idle connections, not of one alone.
        stopping_ = true;
        const std::uint64_t one = 1;
        if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    }

    bool is_stopping() const { return stopping_; }

    std::atomic<std::uint64_t> refused{0}, active{0};

private:
    bool process_and_close_socket(int sock) override {
        if (t_refusing) {
            ++refused;
            // The length counts the body's 37 characters and its line end, 39 in all; text and
            // number change together.
            static constexpr std::string_view busy =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 39\r\n"
                "Retry-After: 1\r\nConnection: close\r\n\r\nthe server is busy: try again shortly\r\n";
            (void)!::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(sock, SHUT_WR);
            ::close(sock);
            return true;
        }
        ++active;
        const int on = 1;
        // Small writes go out at once instead of waiting for the acknowledgement of earlier ones.
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ConnectionStream stream(sock, settings_);
        for (std::size_t served = 0;;) {
            if (!next_request(sock, stream, served == 0)) break;
            stream.start_request();
            // With keep_alive_requests at 100 the hundredth request is processed with close set,
            // so its response tells the client before the socket is closed.
            const bool close = stopping_ || ++served >= settings_.keep_alive_requests;
            bool closed = false;
            // stopping_ is asked again, since a stop may come while the request is served.
            if (!process_request(stream, close, closed, nullptr) || closed || close || stopping_) break;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        --active;
        return true;
    }

    // Whether a request (or its first bytes) has come: waits while the
    // connection is idle, up to the keep-alive time (the read timeout for
    // the first), less when others wait for a thread; once the server
    // stops, only what has already come is served.
    bool next_request(int sock, const ConnectionStream& stream, bool first) {
        // A pipelined request may be in the buffer already, with nothing more to come on the
        // socket.
        if (stream.buffered()) return true;
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::milliseconds(first ? settings_.read_timeout_ms : settings_.keep_alive_ms);
        for (;;) {
            // If the eventfd could not be made wake_ is -1, which poll ignores; the slices of 100
            // ms then notice the stop.
            pollfd p[2] = {{sock, POLLIN, 0}, {wake_, POLLIN, 0}};
            // In slices, because nothing wakes this poll when a connection joins the queue:
            // waiting() is looked at between them.
            const int slice = std::min(100, remaining_ms(deadline));
            const int r = ::poll(p, 2, slice);
            if (r < 0 && errno != EINTR) return false;
            // A hang-up or an error counts as a request, so that the read finds the end of the
            // connection.
            if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) return true;
            if (stopping_) {
                // A zero timeout: a request that came together with the stop is served, and none
                // is waited for.
                pollfd now{sock, POLLIN, 0};
                return ::poll(&now, 1, 0) > 0;
            }
            if (Clock::now() >= deadline) return false;
            const ConnectionPool* pool = pool_;
            // An idle connection gives up its thread after 100 ms when others wait; one that has
            // not sent its first request keeps its full time.
            if (!first && pool != nullptr && pool->waiting() > 0 &&
                Clock::now() - start >= std::chrono::milliseconds(100))
                return false;
        }
    }

    const ServeSettings& settings_;
    int wake_;
    std::atomic<bool> stopping_{false};
    std::atomic<ConnectionPool*> pool_{nullptr}, ready_{nullptr};
};

// A request's path as the server reads it: segments of letters, digits,
// '.', '_' and '-' between single slashes, none "." or ".."; anything else
// (percent escapes and encoded slashes among them) is no path it serves.
std::optional<std::vector<std::string_view>> path_segments(std::string_view target) {
    // The segments are views into target, which has to outlive them. The query is cut off and
    // takes no part.
    const std::string_view path = target.substr(0, target.find('?'));
    if (path.empty() || path.front() != '/' || path.size() > 512) return std::nullopt;
    std::vector<std::string_view> segments;
    std::size_t at = 1;
    while (at <= path.size()) {
        // The last segment has no slash after it: find gives npos, cut to the path's size.
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view segment = path.substr(at, end - at);
        // An empty segment is a double slash or a slash at the end: "/a/" comes round once more
        // with at = 3 and is refused.
        if (segment.empty()) {
            if (end == path.size() && segments.empty()) break; // "/" alone
            return std::nullopt;
        }
        if (segment == "." || segment == "..") return std::nullopt;
        for (const char c : segment)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return std::nullopt;
        segments.push_back(segment);
        at = end + 1;
    }
    return segments;
}

// A tile number as the pyramid names it: decimal digits, no sign, no
// leading zero, below `limit`.
std::optional<int> tile_number(std::string_view text, std::int64_t limit) {
    // Nine digits are at most 999999999, so the value fits an int. With leading zeros refused,
    // each number has one spelling.
    if (text.empty() || text.size() > 9 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value >= limit) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<TileId> tile_of(std::string_view z_text, std::string_view x_text, std::string_view y_text) {
    constexpr std::string_view suffix = ".terrain";
    // A bare ".terrain" is refused too, as it has no number.
    if (y_text.size() <= suffix.size() || y_text.substr(y_text.size() - suffix.size()) != suffix) return std::nullopt;
    const std::optional<int> z = tile_number(z_text, kHighestZoom + 1);
    if (!z) return std::nullopt;
    // The limits depend on z, so it is read first: at zoom 1 x runs from 0 to 3 and y from 0 to 1.
    const std::optional<int> x = tile_number(x_text, std::int64_t(2) << *z);
    const std::optional<int> y = tile_number(y_text.substr(0, y_text.size() - suffix.size()), std::int64_t(1) << *z);
    if (!x || !y) return std::nullopt;
    return TileId{*z, *x, *y};
}

// Whether the Accept header asks for the oct-encoded normals: a
// quantized-mesh type with "extensions=" naming octvertexnormals among
// its '-'-separated list.
bool asks_for_normals(const std::string& accept) {
    // Looks at the lists after "extensions=" and not at the media type before them.
    std::size_t at = 0;
    while ((at = accept.find("extensions=", at)) != std::string::npos) {
        // 11 is the length of "extensions=".
        at += 11;
        const std::size_t end = accept.find_first_of(",; ", at);
        const std::string_view list = std::string_view(accept).substr(at, end == std::string::npos ? end : end - at);
        std::size_t from = 0;
        while (from <= list.size()) {
            const std::size_t dash = std::min(list.find('-', from), list.size());
            // Whole pieces are compared: "octvertexnormals-watermask" is split in two and its
            // first piece matches, while "octvertexnormals2" does not.
            if (list.substr(from, dash - from) == "octvertexnormals") return true;
            from = dash + 1;
        }
    }
    return false;
}

// Whether If-None-Match names `etag` (or is "*"), weak tags included.
bool matches(const std::string& if_none_match, const std::string& etag) {
    // An empty header matches nothing. One such as W/"ab", "cd" is cut at the comma and trimmed
    // into two tags.
    std::size_t at = 0;
    while (at < if_none_match.size()) {
        std::size_t end = if_none_match.find(',', at);
        if (end == std::string::npos) end = if_none_match.size();
        std::string_view tag = std::string_view(if_none_match).substr(at, end - at);
        while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
        while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
        // Weak and strong tags are compared alike, as HTTP has it for If-None-Match.
        if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
        if (tag == "*" || tag == etag) return true;
        at = end + 1;
    }
    return false;
}

} // namespace

struct TileServer::Impl {
    Impl(const ServeSettings& s, std::map<std::string, TileLayer*> l) : settings(s), layers(std::move(l)), front(settings) {}

    void answer(const httplib::Request& req, httplib::Response& res);
    void common_headers(httplib::Response& res) const;
    void text(httplib::Response& res, int status, const std::string& body) const;
    void serve_tile(const httplib::Request& req, httplib::Response& res, TileLayer& layer, const TileId& id);
    void serve_layer(const httplib::Request& req, httplib::Response& res, TileLayer& layer);
    void health(httplib::Response& res);

    // Declared before front, which keeps a reference to it and hands it on to the streams: members
    // are built in this order and destroyed in reverse.
    ServeSettings settings;
    // The layers are not owned and have to outlive the server. The one named "" is served at the
    // root.
    std::map<std::string, TileLayer*> layers;
    Front front;
    int port = -1;
    // The listening socket, noted by the socket options callback; -1 until then.
    int listening = -1;
    std::atomic<bool> stop_asked{false};
    std::atomic<std::uint64_t> requests{0}, tiles{0}, not_modified{0}, missing{0}, failed{0};
};

void TileServer::Impl::common_headers(httplib::Response& res) const {
    if (settings.cors_origin.empty()) return;
    res.set_header("Access-Control-Allow-Origin", settings.cors_origin);
    res.set_header("Access-Control-Expose-Headers", "ETag, Content-Length");
    if (settings.cors_origin != "*") res.set_header("Vary", "Origin");
}

void TileServer::Impl::text(httplib::Response& res, int status, const std::string& body) const {
    res.status = status;
    // An error must not stay in a cache: the same path may have an answer on the next try.
    res.set_header("Cache-Control", "no-store");
    res.set_content(body + "\n", "text/plain; charset=utf-8");
}

// Decides by method, then by path. A first segment that names a layer is taken off, so with a
// layer "alps" the path /alps/3/5/2.terrain leaves three segments; without such a name the layer
// "" gets the whole path.
void TileServer::Impl::answer(const httplib::Request& req, httplib::Response& res) {
    ++requests;
    common_headers(res);
    // A request that was under way when the server began to stop is the
    // connection's last.
    if (front.is_stopping()) res.set_header("Connection", "close");
    if (req.method == "OPTIONS") {
        // A browser's preflight request: answered before the path is looked at, and the answer may
        // be kept for 86400 seconds, a day.
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Accept, If-None-Match, Origin");
        res.set_header("Access-Control-Max-Age", "86400");
        return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
        res.set_header("Allow", "GET, HEAD, OPTIONS");
        return text(res, 405, "only GET and HEAD are served");
    }
    // GET and HEAD carry no body worth reading.
    if (req.has_header("Content-Length") && req.get_header_value("Content-Length").size() > 4)
        return text(res, 413, "a request body is not taken");
    const auto segments = path_segments(req.target);
    if (!segments) return text(res, 400, "not a path this server serves");
    // A copy, since the layer's name is taken off it; the views still point into req.target.
    std::vector<std::string_view> rest = *segments;
    TileLayer* layer = nullptr;
    if (!rest.empty())
        if (auto it = layers.find(std::string(rest.front())); it != layers.end() && !it->first.empty()) {
            layer = it->second;
            rest.erase(rest.begin());
        }
    if (layer == nullptr) {
        // Asked after the layers' names, so a layer named "health" hides the figures.
        if (rest.size() == 1 && rest.front() == "health") return health(res);
        if (auto it = layers.find(""); it != layers.end()) layer = it->second;
    }
    if (layer == nullptr) return text(res, 404, "no such layer");
    if (rest.size() == 1 && rest.front() == "layer.json") return serve_layer(req, res, *layer);
    if (rest.size() == 3)
        if (const std::optional<TileId> id = tile_of(rest[0], rest[1], rest[2])) return serve_tile(req, res, *layer, *id);
    // Also reached by three segments that name no tile, such as a column out of range for its
    // zoom.
    ++missing;
    return text(res, 404, "no such tile or file");
}

void TileServer::Impl::serve_layer(const httplib::Request& req, httplib::Response& res, TileLayer& layer) {
    const std::string& json = layer.layer_json();
    // Hashed anew on each request. "no-cache" lets a client keep the JSON but has it ask each
    // time, to get a 304 while the text is the same.
    const std::string etag = entity_tag(json);
    res.set_header("ETag", etag);
    res.set_header("Cache-Control", "no-cache");
    if (matches(req.get_header_value("If-None-Match"), etag)) {
        ++not_modified;
        res.status = 304;
        return;
    }
    res.status = 200;
    res.set_content(json, "application/json");
}

void TileServer::Impl::serve_tile(const httplib::Request& req, httplib::Response& res, TileLayer& layer,
                                  const TileId& id) {
    // The reply shares ownership of the tile, so its bytes stay valid here even if the cache drops
    // it meanwhile.
    const TileReply reply = layer.tile(id, asks_for_normals(req.get_header_value("Accept")));
    if (reply.kind == TileReply::none) {
        ++missing;
        return text(res, 404, "no tile " + tile_name(id));
    }
    if (reply.kind == TileReply::failed) {
        ++failed;
        // Failures are not cached, so a request after these 5 seconds has the layer try again.
        res.set_header("Retry-After", "5");
        return text(res, 503, reply.message);
    }
    const ServedTile& tile = *reply.served;
    // Set before the test for a 304, so that a 304 carries the same tag, age and Vary as the tile.
    res.set_header("ETag", tile.etag);
    res.set_header("Cache-Control", "public, max-age=" + std::to_string(settings.tile_max_age));
    // One URL can have a body with normals and one without, by the Accept header, so caches have
    // to keep them apart.
    res.set_header("Vary", settings.cors_origin.empty() || settings.cors_origin == "*" ? "Accept" : "Accept, Origin");
    if (matches(req.get_header_value("If-None-Match"), tile.etag)) {
        ++not_modified;
        res.status = 304;
        return;
    }
    ++tiles;
    res.status = 200;
    // The bytes are gzip already: sent as they are, whatever the client
    // accepts (globe viewers take the tiles so).
    res.set_header("Content-Encoding", "gzip");
    res.set_content(tile.bytes, tile.normals ? "application/vnd.quantized-mesh;extensions=octvertexnormals"
                                             : "application/vnd.quantized-mesh");
}

void TileServer::Impl::health(httplib::Response& res) {
    std::ostringstream json;
    // The count of connections includes the one that asks, so it is at least 1. The counters are
    // loaded one after another and may be a request apart.
    json << "{\"status\":\"ok\",\"connections\":" << front.active.load() << ",\"refused\":" << front.refused.load()
         << ",\"requests\":" << requests.load() << ",\"tiles\":" << tiles.load()
         << ",\"not_modified\":" << not_modified.load() << ",\"missing\":" << missing.load()
         << ",\"failed\":" << failed.load() << ",\"layers\":{";
    bool first = true;
    for (const auto& [name, layer] : layers) {
        // figures() gives the members alone; the braces are added here.
        json << (first ? "" : ",") << "\"" << name << "\":{" << layer->figures() << "}";
        first = false;
    }
    json << "}}";
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(json.str() + "\n", "application/json");
}

TileServer::TileServer(const ServeSettings& settings, std::map<std::string, TileLayer*> layers)
    : impl_(std::make_unique<Impl>(settings, std::move(layers))) {
    Impl& impl = *impl_;
    // Handled ends httplib's own routing. The handlers hold a reference to Impl, whose address
    // stays the same behind impl_.
    impl.front.set_pre_routing_handler([&impl](const httplib::Request& req, httplib::Response& res) {
        impl.answer(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    impl.front.set_error_handler([&impl](const httplib::Request&, httplib::Response& res) {
        // Our own answers have their headers; httplib's (a bad request line,
        // too long a target) get them here.
        if (!res.has_header("Access-Control-Allow-Origin")) impl.common_headers(res);
        // Errors answered through text() have a body by now and keep it.
        if (res.body.empty()) res.set_content("the request is not one this server answers\n", "text/plain");
    });
    // An exception that escapes answer() ends as a 500 for this one request.
    impl.front.set_exception_handler([&impl](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        impl.text(res, 500, "the server failed on this request");
    });
    impl.front.set_payload_max_length(1024);
    impl.front.set_keep_alive_max_count(settings.keep_alive_requests);
    // httplib takes whole seconds here: 2500 ms becomes 2, and 500 ms becomes 1 instead of 0. The
    // idle wait itself is next_request's, in milliseconds.
    impl.front.set_keep_alive_timeout(std::max(1, settings.keep_alive_ms / 1000));
    impl.front.set_read_timeout(std::chrono::milliseconds(settings.read_timeout_ms));
    impl.front.set_write_timeout(std::chrono::milliseconds(settings.write_timeout_ms));
    impl.front.set_socket_options([&impl](int sock) {
        const int on = 1;
        // Lets a restarted server bind while connections of the last run are still in TIME_WAIT.
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        impl.listening = sock;
    });
}

TileServer::~TileServer() = default;

std::string TileServer::bind() {
    Impl& impl = *impl_;
    if (impl.settings.port == 0) {
        // Port 0 lets the system choose; port() then tells which one it was.
        impl.port = impl.front.bind_to_any_port(impl.settings.host);
        if (impl.port < 0) impl.port = -1;
    } else if (impl.front.bind_to_port(impl.settings.host, impl.settings.port)) {
        impl.port = impl.settings.port;
    }
    if (impl.port < 0)
        return "cannot listen on " + impl.settings.host + " port " + std::to_string(impl.settings.port) + ": " +
               std::strerror(errno);
    // cpp-httplib listens with a backlog of 5: connections that come at
    // once wait in a longer queue instead of being dropped.
    if (impl.listening >= 0) ::listen(impl.listening, 4096);
    impl.front.start_pool();
    return {};
}

int TileServer::port() const { return impl_->port; }

bool TileServer::accepting() const { return impl_->front.is_running(); }

bool TileServer::run() {
    if (impl_->stop_asked) return true;
    const bool ok = impl_->front.listen_after_bind();
    // A loop that ends after a stop was asked for counts as success, whatever httplib reports.
    return ok || impl_->stop_asked;
}

void TileServer::stop() {
    Impl& impl = *impl_;
    // Both flags are set before the wait below, so a run() not yet begun returns at once and idle
    // connections start to close.
    impl.stop_asked = true;
    impl.front.stopping();
    // Until the accepting loop runs, stop() would find nothing to stop:
    // asked again until it does, or run() sees the request first.
    for (int round = 0; round < 200 && !impl.front.is_running(); ++round) {
        // Without a listening socket there is no loop to wait for. Otherwise the rounds add up to
        // about a second, 200 times 5 ms.
        if (impl.listening < 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    impl.front.stop();
}
