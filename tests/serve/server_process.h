// optiland serve started as a child process on a free loopback port, and
// a plain socket client for it: requests written byte for byte (hostile
// ones included), responses read back as they came.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class ServerProcess {
public:
    // Starts OPTILAND_BINARY serve `args` --port 0 with `environment`
    // ("NAME=value") added, and waits for its "serving on" line; port() is
    // -1 when it never came (the process's lines are in log()).
    explicit ServerProcess(const std::vector<std::string>& args, const std::vector<std::string>& environment = {});
    // SIGTERM, then SIGKILL if it has not ended within 10 s.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string log() const; // what it wrote on stderr so far
    // Sends `signal` and waits up to `seconds` for the end: the exit code,
    // -1 when it did not exit by itself in time (it is killed then), or
    // 128 + the signal that ended it.
    int stop(int signal, double seconds);
    bool running();

private:
    pid_t pid_ = -1;
    int port_ = -1;
    int exit_code_ = -1; // once reaped
    std::string log_path_;
};

struct HttpResponse {
    int status = 0; // 0: no status line came (the connection closed, or the time ran out)
    std::map<std::string, std::string> headers; // names in lower case; repeated ones joined by ", "
    std::string body;
    std::string raw;
    int count(const std::string& name) const; // how many times the header came
    // The header's value (lower-case name), empty when it did not come.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Connects to 127.0.0.1:port; -1 on failure.
int connect_to(int port);
// Writes `request` on a new connection and reads until a whole response
// has come (with `until_close`: until the server closes the connection),
// or `seconds` pass.
std::string exchange(int port, const std::string& request, double seconds = 10, bool until_close = false);
// The first response in `raw` (its body as long as Content-Length says;
// `head`: no body, as to a HEAD request).
HttpResponse parse_response(const std::string& raw, bool head = false);
// GET (or another `method`) of `target` on a connection of its own, with
// "Connection: close" and `headers` ("Name: value" lines).
HttpResponse request(int port, const std::string& target, const std::vector<std::string>& headers = {},
                     const std::string& method = "GET");
