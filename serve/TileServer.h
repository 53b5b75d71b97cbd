// Terrain tiles over HTTP/1.1: GET and HEAD of /layer.json and
// /{z}/{x}/{y}.terrain of each layer (the unnamed one at the root, named
// ones under /NAME/), /health, and the CORS preflight; entity tags and
// If-None-Match, keep-alive. Debian's cpp-httplib parses each request and
// writes its response; the connections are ours: a thread each, up to
// `connections`, then up to `waiting` accepted ones wait for a thread and
// the others are answered 503 and closed at once; every read and write has
// its time limit and every request its deadline and its bound in bytes,
// so that slow or hostile clients cost a thread for seconds at most. Idle
// connections give their thread up when others wait.
//
// stop() stops accepting, lets each request in flight (and each that had
// arrived) finish with "Connection: close", closes the idle connections,
// and then run() returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "serve/TileLayer.h"

struct ServeSettings {
    std::string host = "127.0.0.1";
    int port = 8080;             // 0: any free port (port() tells which)
    std::size_t connections = 256; // served at once, a thread each
    std::size_t waiting = 1024;  // accepted connections waiting for a thread; more are refused
    std::string cors_origin = "*"; // Access-Control-Allow-Origin; empty: no CORS headers
    int tile_max_age = 3600;       // seconds, Cache-Control of tiles
    int read_timeout_ms = 5000;    // for each read of a request
    int write_timeout_ms = 5000;   // for each write of a response
    int request_timeout_ms = 10000; // for a request's line and headers, from their first byte
    int keep_alive_ms = 5000;      // an idle connection is closed after this
    std::size_t keep_alive_requests = 100000; // on one connection, then it is closed
    std::size_t request_bytes = 16384; // a request's line and headers, at most
};

class TileServer {
public:
    // `layers` by name ("" for the root's) outlive the server.
    TileServer(const ServeSettings& settings, std::map<std::string, TileLayer*> layers);
    ~TileServer();
    TileServer(const TileServer&) = delete;
    TileServer& operator=(const TileServer&) = delete;

    // Binds the address; empty on success, else why not.
    std::string bind();
    int port() const;
    // Whether run() is accepting connections.
    bool accepting() const;
    // Serves until stop(); false when the listening socket failed.
    bool run();
    // From any thread, before run() too (run() then returns at once).
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
