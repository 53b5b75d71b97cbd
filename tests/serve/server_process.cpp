/*
 * Runs a server binary as a child process and talks to it over raw loopback sockets. The
 * constructor forks the child with stderr sent to a temporary file, then polls that file until the
 * port shows up; the same file backs log() afterwards. pid_ is positive only while there is a
 * child still to be reaped, so running() and stop() both set it to -1 once waitpid has collected
 * it. On the client side, request() builds the text, exchange() moves the bytes and
 * parse_response() turns them into an HttpResponse, which exchange() also uses to tell when a
 * response is complete.
 */
#include "serve/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    char name[] = "/tmp/optiland-serve-log-XXXXXX";
    const int log = mkstemp(name);
    log_path_ = name;
    std::vector<std::string> all = {OPTILAND_BINARY, "serve"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--port", "0"});
    pid_ = fork();
    // The child keeps only stderr, in the log file; stdin and stdout go to /dev/null.
    if (pid_ == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(log, 2);
        // putenv keeps the pointer it is given, so each entry needs a copy of its own; execv then
        // replaces the memory.
        for (const std::string& e : environment) putenv(strdup(e.c_str()));
        std::vector<char*> argv;
        for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the parent.
        _exit(127);
    }
    close(log);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        const std::string text = this->log();
        const std::size_t at = text.find("serving on http://127.0.0.1:");
        // The log may be read while the line is half written, so the port counts only once a '/'
        // follows it: ":43" could be the start of ":43127/". The prefix is 28 characters long.
        if (at != std::string::npos && text.find('/', at + 28) != std::string::npos) {
            port_ = std::atoi(text.c_str() + at + 28);
            return;
        }
        // A child that has ended will print no more, so give up now instead of waiting out the 60
        // seconds; port_ stays -1.
        if (!running()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ServerProcess::~ServerProcess() {
    // Stop the child before its log is unlinked; pid_ is not positive if it was already reaped.
    if (pid_ > 0) stop(SIGTERM, 10);
    if (!log_path_.empty()) unlink(log_path_.c_str());
}

std::string ServerProcess::log() const { return slurp(log_path_); }

bool ServerProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the pid may be reused by another process, so it must not be signalled
        // again.
        pid_ = -1;
        // Death by signal is reported as in a shell: SIGKILL (9) gives 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int ServerProcess::stop(int signal, double seconds) {
    // A child already reaped by running() gives the status stored there.
    if (pid_ <= 0) return exit_code_;
    kill(pid_, signal);
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    for (;;) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) break;
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            // This wait can block because SIGKILL cannot be caught or ignored; it also keeps the
            // child from staying a zombie.
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int connect_to(int port) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

std::string exchange(int port, const std::string& request, double seconds, bool until_close) {
    const int sock = connect_to(port);
    if (sock < 0) return {};
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would kill the caller.
        const ssize_t n = send(sock, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break; // the server may close before reading it all
        sent += static_cast<std::size_t>(n);
    }
    std::string got;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    char buffer[65536];
    for (;;) {
        // Recomputed on each pass, so the limit covers the whole read and not each wait. Less than
        // a millisecond left rounds down to 0 and ends it.
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) break;
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
        if (until_close) continue;
        const std::size_t end = got.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const HttpResponse r = parse_response(got);
        const std::string length = r.header("content-length");
        // HEAD, 204 and 304 responses end at the blank line whatever Content-Length says.
        // Otherwise, with the blank line at offset 60 and a length of 5, 69 bytes are needed.
        // Without a Content-Length, reading goes on until close or timeout.
        if (request.rfind("HEAD ", 0) == 0 || r.status == 304 || r.status == 204 ||
            (!length.empty() && got.size() >= end + 4 + std::strtoull(length.c_str(), nullptr, 10)))
            break;
    }
    close(sock);
    return got;
}

int HttpResponse::count(const std::string& name) const {
    int n = 0;
    // Counts in the raw head because the headers map merges repeated names. `name` must be in
    // lower case, as the keys are lowered before comparing.
    std::istringstream lines(raw.substr(0, raw.find("\r\n\r\n")));
    std::string line;
    while (std::getline(lines, line)) {
        std::string key = line.substr(0, line.find(':'));
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        n += key == name;
    }
    return n;
}

HttpResponse parse_response(const std::string& raw, bool head) {
    HttpResponse r;
    r.raw = raw;
    const std::size_t end = raw.find("\r\n\r\n");
    // Without a full head the result keeps status 0, with only raw filled in.
    if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
    // "HTTP/1.1 " takes 9 characters, so the status code starts at offset 9.
    r.status = std::atoi(raw.c_str() + 9);
    std::istringstream lines(raw.substr(0, end));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        // getline splits at '\n' and leaves the '\r' of each line ending.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon), value = line.substr(colon + 1);
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        auto [it, added] = r.headers.emplace(key, value);
        if (!added) it->second += ", " + value;
    }
    // Bytes after the blank line. Content-Length can only shorten this, so a truncated body comes
    // back as far as it arrived and bytes beyond it are dropped.
    std::size_t length = raw.size() - end - 4;
    if (auto it = r.headers.find("content-length"); it != r.headers.end())
        length = std::min<std::size_t>(length, std::strtoull(it->second.c_str(), nullptr, 10));
    if (!head) r.body = raw.substr(end + 4, length);
    return r;
}

HttpResponse request(int port, const std::string& target, const std::vector<std::string>& headers,
                     const std::string& method) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const std::string& h : headers) text += h + "\r\n";
    // The last "\r\n" is the blank line that ends the head.
    return parse_response(exchange(port, text + "\r\n"), method == "HEAD");
}
