// optiland serve as a process on a loopback port: every tile it sends is
// the file `optiland tiles` writes for it, with the headers viewers and
// caches expect; hostile requests, slow clients and floods of connections
// get a 4xx, a 503 or a closed connection and the server goes on; SIGTERM
// lets the requests in flight finish; a raster that goes bad gives 503 for
// what is not kept. CesiumJS draws the terrain from it, and a load run
// gets no error.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"
#include "serve/server_process.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kNormals = "Accept: application/vnd.quantized-mesh;extensions=octvertexnormals,application/octet-stream;q=0.9";

// Hills with a patch and a corner without heights, Int16 with a scale and
// an offset, in UTM 14N: 160 x 120 cells of 30 m.
void write_terrain(const std::string& path, int width = 160, int height = 120) {
    std::vector<double> values(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool hole = (x >= 40 && x < 115 && y >= 30 && y < 95) || (x < 5 && y < 5);
            const double h = 300.0 + 120.0 * std::sin(x / 11.0) * std::cos(y / 17.0) + 2.0 * x - 1.5 * y;
            values[static_cast<std::size_t>(y) * width + x] = hole ? -32768.0 : std::round((h - 100.0) / 0.1);
        }
    ASSERT_TRUE(write_raster(path, "GTiff", GDT_Int16, width, height, values, -32768.0,
                             {500000.0, 30.0, 0.0, 4650000.0, 0.0, -30.0}, 32614));
}

// The z/x/y of every tile file in a pyramid's folder.
std::vector<std::string> tile_files(const std::string& pyramid) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(pyramid))
        if (entry.path().extension() == ".terrain") names.push_back(fs::relative(entry.path(), pyramid).string());
    std::sort(names.begin(), names.end());
    return names;
}

struct Pyramids {
    TempFolder folder;
    std::string raster = folder.path("terrain.tif");
    // Built as `optiland tiles` builds them, into folders named as the
    // raster, so that layer.json's name is the server's too.
    std::string plain = folder.path("plain/terrain"), normals = folder.path("normals/terrain");
    Pyramids() {
        write_terrain(raster);
        fs::create_directories(folder.path("plain"));
        fs::create_directories(folder.path("normals"));
        const ToolRun a = run_optiland({"tiles", raster, plain, "-q"});
        const ToolRun b = run_optiland({"tiles", raster, normals, "--normals", "-q"});
        EXPECT_EQ(a.exit_code, 0) << a.err;
        EXPECT_EQ(b.exit_code, 0) << b.err;
    }
};

// The tiles of zoom z around the pyramid's, two tiles further out all
// round: those it has and those it has not.
std::vector<std::string> tiles_around(const std::vector<std::string>& files) {
    std::map<int, std::array<int, 4>> box; // z -> x0, y0, x1, y1
    for (const std::string& f : files) {
        int z, x, y;
        if (std::sscanf(f.c_str(), "%d/%d/%d.terrain", &z, &x, &y) != 3) continue;
        auto [it, added] = box.try_emplace(z, std::array<int, 4>{x, y, x, y});
        it->second = {std::min(it->second[0], x), std::min(it->second[1], y), std::max(it->second[2], x),
                      std::max(it->second[3], y)};
    }
    std::vector<std::string> around;
    for (const auto& [z, b] : box)
        for (int x = std::max(0, b[0] - 2); x <= std::min((2 << z) - 1, b[2] + 2); ++x)
            for (int y = std::max(0, b[1] - 2); y <= std::min((1 << z) - 1, b[3] + 2); ++y)
                around.push_back(std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) + ".terrain");
    return around;
}

std::string health(int port) { return request(port, "/health").body; }

double figure(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? NAN : std::atof(json.c_str() + at + key.size() + 3);
}

} // namespace

// Every tile the server sends is the pyramid's file, bytes for bytes, with
// the extensions the request's Accept header asks for; every tile the
// pyramid has not is 404; layer.json is the pyramid's. From memory and,
// after a restart, from the cache folder alike.
TEST(Serve, EveryTileIsThePyramidsFileAndNoOtherTileExists) {
    Pyramids p;
    ASSERT_TRUE(fs::exists(p.plain + "/layer.json"));
    const std::vector<std::string> files = tile_files(p.plain);
    ASSERT_GT(files.size(), 20u);
    ASSERT_EQ(files, tile_files(p.normals));
    const std::set<std::string> present(files.begin(), files.end());
    const std::string cache = p.folder.path("cache");

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "made" : "from the cache folder");
        ServerProcess server({p.raster, "--normals", "--threads", "3", "--cache", cache});
        ASSERT_GT(server.port(), 0) << server.log();
        EXPECT_EQ(request(server.port(), "/layer.json").body, read_file(p.normals + "/layer.json"));
        std::size_t checked = 0, missing = 0;
        for (const std::string& name : tiles_around(files)) {
            const HttpResponse plain = request(server.port(), "/" + name);
            if (!present.count(name)) {
                EXPECT_EQ(plain.status, 404) << name;
                ++missing;
                continue;
            }
            ASSERT_EQ(plain.status, 200) << name << "\n" << plain.raw.substr(0, 300);
            EXPECT_TRUE(plain.body == read_file(p.plain + "/" + name)) << name;
            EXPECT_EQ(plain.header("content-type"), "application/vnd.quantized-mesh");
            const HttpResponse lit = request(server.port(), "/" + name + "?v=1.0.0", {kNormals});
            EXPECT_TRUE(lit.body == read_file(p.normals + "/" + name)) << name;
            EXPECT_EQ(lit.header("content-type"), "application/vnd.quantized-mesh;extensions=octvertexnormals");
            ++checked;
        }
        EXPECT_EQ(checked, files.size());
        EXPECT_GT(missing, 0u);
        const std::string figures = health(server.port());
        if (round == 0) EXPECT_EQ(figure(figures, "from_disk"), 0) << figures;
        else EXPECT_EQ(figure(figures, "made"), static_cast<double>(files.size())) << "only the plain tiles are made: " << figures;
    }
    // The cache folder is a static pyramid of the layer's own tiles.
    EXPECT_EQ(tile_files(cache), files);
    for (const std::string& name : files) EXPECT_TRUE(read_file(cache + "/" + name) == read_file(p.normals + "/" + name)) << name;
    EXPECT_EQ(read_file(cache + "/layer.json"), read_file(p.normals + "/layer.json"));

    // A cache of another raster, or a pyramid it did not make, is refused.
    const std::string other = p.folder.path("other.tif");
    write_terrain(other, 100, 100);
    ServerProcess refused({other, "--normals", "--cache", cache});
    EXPECT_EQ(refused.port(), -1);
    EXPECT_EQ(refused.stop(0, 10), 4) << refused.log();
    EXPECT_NE(refused.log().find("another raster"), std::string::npos) << refused.log();
    ServerProcess foreign({p.raster, "--normals", "--cache", p.normals});
    EXPECT_EQ(foreign.stop(0, 10), 4) << foreign.log();

    // A pyramid's folder is served as it is.
    ServerProcess folder({p.normals});
    ASSERT_GT(folder.port(), 0) << folder.log();
    EXPECT_TRUE(request(folder.port(), "/" + files.back()).body == read_file(p.normals + "/" + files.back()));
    EXPECT_EQ(request(folder.port(), "/layer.json").body, read_file(p.normals + "/layer.json"));
}

// Layers under names: each its own raster's tiles and layer.json.
TEST(Serve, NamedLayersServeTheirOwnRasters) {
    Pyramids p;
    ServerProcess server({"--raster", "hills=" + p.raster, "--raster", "static=" + p.plain});
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string name = tile_files(p.plain).front();
    EXPECT_TRUE(request(server.port(), "/hills/" + name).body == read_file(p.plain + "/" + name));
    EXPECT_TRUE(request(server.port(), "/static/" + name).body == read_file(p.plain + "/" + name));
    EXPECT_EQ(request(server.port(), "/static/layer.json").body, read_file(p.plain + "/layer.json"));
    EXPECT_EQ(request(server.port(), "/" + name).status, 404);
    EXPECT_EQ(request(server.port(), "/other/layer.json").status, 404);
}

// What browsers and caches rely on: gzip as the encoding, the tile's type,
// CORS, an entity tag that If-None-Match turns into 304, Cache-Control,
// HEAD, the preflight, keep-alive, /health.
TEST(Serve, HeadersConditionalRequestsHeadAndKeepAlive) {
    Pyramids p;
    ServerProcess server({p.raster, "--normals"});
    ASSERT_GT(server.port(), 0) << server.log();
    const int port = server.port();
    const std::string name = "/" + tile_files(p.plain).back();

    HttpResponse tile = request(port, name, {"Accept-Encoding: gzip"});
    ASSERT_EQ(tile.status, 200) << tile.raw.substr(0, 400);
    EXPECT_EQ(tile.header("content-encoding"), "gzip");
    EXPECT_EQ(static_cast<unsigned char>(tile.body[0]), 0x1f);
    EXPECT_EQ(tile.header("access-control-allow-origin"), "*");
    EXPECT_EQ(tile.count("access-control-allow-origin"), 1);
    EXPECT_NE(tile.header("cache-control").find("max-age="), std::string::npos);
    EXPECT_NE(tile.header("vary").find("Accept"), std::string::npos);
    const std::string etag = tile.header("etag");
    ASSERT_EQ(etag.size(), 18u) << etag;

    const HttpResponse same = request(port, name, {"If-None-Match: \"0000000000000000\", W/" + etag});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.header("etag"), etag);
    EXPECT_TRUE(same.body.empty());
    EXPECT_EQ(request(port, name, {"If-None-Match: \"0000000000000000\""}).status, 200);
    // The tile with normals is another entity.
    EXPECT_EQ(request(port, name, {kNormals, "If-None-Match: " + etag}).status, 200);

    const HttpResponse head = request(port, name, {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(tile.body.size()));
    EXPECT_EQ(head.raw.size(), head.raw.find("\r\n\r\n") + 4) << "no body after HEAD's headers";

    const HttpResponse layer = request(port, "/layer.json");
    EXPECT_EQ(layer.header("content-type"), "application/json");
    EXPECT_EQ(request(port, "/layer.json", {"If-None-Match: " + layer.header("etag")}).status, 304);

    const HttpResponse preflight =
        request(port, name, {"Origin: https://viewer.example", "Access-Control-Request-Method: GET"}, "OPTIONS");
    EXPECT_EQ(preflight.status, 204);
    EXPECT_NE(preflight.header("access-control-allow-methods").find("GET"), std::string::npos);

    // Two requests on one connection, sent at once, both answered.
    const std::string two = "GET " + name + " HTTP/1.1\r\nHost: a\r\n\r\nGET /layer.json HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    const std::string raw = exchange(port, two, 10, true);
    const HttpResponse first = parse_response(raw);
    EXPECT_EQ(first.status, 200);
    const std::size_t second = raw.find("HTTP/1.1", raw.find("\r\n\r\n") + 4 + first.body.size());
    ASSERT_NE(second, std::string::npos) << "the second response on the connection";
    EXPECT_EQ(parse_response(raw.substr(second)).body, layer.body);

    const HttpResponse h = request(port, "/health");
    EXPECT_EQ(h.status, 200);
    EXPECT_NE(h.body.find("\"status\":\"ok\""), std::string::npos) << h.body;

    // A named origin instead of any.
    ServerProcess named({p.raster, "--cors", "https://viewer.example"});
    const HttpResponse cors = request(named.port(), name);
    EXPECT_EQ(cors.header("access-control-allow-origin"), "https://viewer.example");
    EXPECT_NE(cors.header("vary").find("Origin"), std::string::npos);
    ServerProcess none({p.raster, "--cors", "none"});
    EXPECT_EQ(request(none.port(), name).headers.count("access-control-allow-origin"), 0u);
}

// Requests for what is not served, or not a request at all: each gets its
// 4xx or the connection closes, nothing outside the tiles is read, and the
// server serves on.
TEST(Serve, HostileRequestsGetA4xxOrAClosedConnection) {
    Pyramids p;
    // A file beside the raster that a path leaving the layer would reach.
    write_file(p.folder.path("secret.terrain"), "not for anyone");
    ServerProcess server({p.raster, "--timeout", "1"});
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string huge(20000, 'a'), many = [] {
        std::string h;
        for (int i = 0; i < 2000; ++i) h += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'b') + "\r\n";
        return h;
    }();
    const std::string tile = tile_files(p.plain).back();
    struct Case {
        const char* what;
        std::string request;
        int status; // 0: none (a closed connection), 200 (what is not needed is ignored) or a 4xx
    };
    const std::vector<Case> cases = {
        {"leaving the layer", "GET /../secret.terrain HTTP/1.1\r\n\r\n", 400},
        {"leaving by a tile's path", "GET /0/0/../../../secret.terrain HTTP/1.1\r\n\r\n", 400},
        {"encoded slashes", "GET /0%2F0%2F0.terrain HTTP/1.1\r\n\r\n", 400},
        {"encoded dots", "GET /%2e%2e/secret.terrain HTTP/1.1\r\n\r\n", 400},
        {"a doubled slash", "GET //0/0/0.terrain HTTP/1.1\r\n\r\n", 400},
        {"a backslash", "GET /0\\0\\0.terrain HTTP/1.1\r\n\r\n", 400},
        {"a control character", "GET /0/0/\x01.terrain HTTP/1.1\r\n\r\n", 400},
        {"a huge zoom", "GET /99999999999999999999/0/0.terrain HTTP/1.1\r\n\r\n", 404},
        {"a zoom past the highest", "GET /25/0/0.terrain HTTP/1.1\r\n\r\n", 404},
        {"a negative zoom", "GET /-1/0/0.terrain HTTP/1.1\r\n\r\n", 404},
        {"a negative column", "GET /3/-1/0.terrain HTTP/1.1\r\n\r\n", 404},
        {"a column past the zoom's", "GET /3/16/0.terrain HTTP/1.1\r\n\r\n", 404},
        {"a row past the zoom's", "GET /3/0/8.terrain HTTP/1.1\r\n\r\n", 404},
        {"a column of 2^31", "GET /24/2147483648/0.terrain HTTP/1.1\r\n\r\n", 404},
        {"letters for a number", "GET /3/a/0.terrain HTTP/1.1\r\n\r\n", 404},
        {"a hex number", "GET /3/0x1/0.terrain HTTP/1.1\r\n\r\n", 404},
        {"a plus sign", "GET /+3/0/0.terrain HTTP/1.1\r\n\r\n", 400},
        {"a leading zero", "GET /0" + tile.substr(tile.find('/')) + " HTTP/1.1\r\n\r\n", 404},
        {"another extension", "GET /0/0/0.png HTTP/1.1\r\n\r\n", 404},
        {"a tile outside the raster", "GET /10/0/0.terrain HTTP/1.1\r\n\r\n", 404},
        {"a file beside the tiles", "GET /terrain.tif HTTP/1.1\r\n\r\n", 404},
        {"a very long target", "GET /" + huge + " HTTP/1.1\r\n\r\n", 0},
        {"a target just under the parser's limit", "GET /" + std::string(8000, 'a') + " HTTP/1.1\r\n\r\n", 400},
        {"thousands of query parameters", "GET /layer.json?" + [] {
             std::string q = "x=1";
             for (int i = 0; i < 1900; ++i) q += "&x=1";
             return q;
         }() + " HTTP/1.1\r\n\r\n", 200},
        {"a thousand ranges", "GET /layer.json HTTP/1.1\r\nRange: bytes=0-1" + [] {
             std::string r;
             for (int i = 0; i < 1000; ++i) r += ",0-1";
             return r;
         }() + "\r\n\r\n", 0},
        {"a chunk of 2^64 bytes", "GET /layer.json HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", 0},
        {"a NUL in the target", std::string("GET /layer.json\0 HTTP/1.1\r\n\r\n", 29), 400},
        {"a very long header", "GET /layer.json HTTP/1.1\r\nX-Long: " + huge + "\r\n\r\n", 0},
        {"thousands of headers", "GET /layer.json HTTP/1.1\r\n" + many + "\r\n", 0},
        {"a body too large", "GET /layer.json HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 413},
        {"POST", "POST /layer.json HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 405},
        {"DELETE", "DELETE /0/0/0.terrain HTTP/1.1\r\n\r\n", 405},
        {"a range past the tile", "GET /" + tile + " HTTP/1.1\r\nRange: bytes=99999-100000\r\n\r\n", 416},
        {"no request line", "\r\n\r\n", 0},
        {"not HTTP", "HELLO THERE\r\n\r\n", 0},
        {"binary noise", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string raw = exchange(server.port(), c.request, 5);
        const HttpResponse r = parse_response(raw);
        if (c.status != 0) EXPECT_EQ(r.status, c.status) << raw.substr(0, 300);
        else EXPECT_TRUE(r.status == 0 || r.status == 200 || (r.status >= 400 && r.status < 500)) << raw.substr(0, 300);
        EXPECT_EQ(raw.find("not for anyone"), std::string::npos);
        ASSERT_TRUE(server.running()) << server.log();
    }
    EXPECT_EQ(request(server.port(), "/" + tile).status, 200);
}

// A client that stalls or trickles its request is cut off within the time
// limits while others are served; a flood of connections past the pool and
// its queue is answered 503 at once; afterwards the server serves as
// before.
TEST(Serve, SlowClientsAndFloodsOfConnectionsAreBounded) {
    Pyramids p;
    ServerProcess server({p.raster, "--timeout", "1", "--connections", "8"});
    ASSERT_GT(server.port(), 0) << server.log();
    const int port = server.port();
    using Clock = std::chrono::steady_clock;

    const auto start = Clock::now();
    const std::string stalled = exchange(port, "GET /layer.json HTTP/1.1\r\nHost: a", 10);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << "a stalled request is closed after the read timeout";
    const int status = parse_response(stalled).status;
    EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << stalled;

    // A byte every 0.3 s: each read is in time, the whole request is not.
    const int trickle = connect_to(port);
    ASSERT_GE(trickle, 0);
    const std::string slow = "GET /layer.json HTTP/1.1\r\nX-Slow: " + std::string(100, 'x');
    const auto trickled = Clock::now();
    bool cut = false;
    for (const char c : slow) {
        if (send(trickle, &c, 1, MSG_NOSIGNAL) != 1) {
            cut = true;
            break;
        }
        char byte;
        if (recv(trickle, &byte, 1, MSG_DONTWAIT) == 0) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (Clock::now() - trickled > std::chrono::seconds(8)) break;
    }
    close(trickle);
    EXPECT_TRUE(cut) << "the trickling client was cut off";
    EXPECT_LT(Clock::now() - trickled, std::chrono::seconds(5));

    // 8 threads and 32 places to wait: of 1500 connections at once (fewer
    // where the descriptors' limit is lower), the ones past them are
    // answered 503 straight away.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    const std::size_t wanted = std::min<std::size_t>(1500, files.rlim_cur > 200 ? files.rlim_cur - 100 : 100);
    std::vector<int> open;
    for (std::size_t i = 0; i < wanted; ++i)
        if (const int s = connect_to(port); s >= 0) open.push_back(s);
    EXPECT_GT(open.size(), wanted - 10);
    std::size_t refused = 0;
    const auto answered = Clock::now() + std::chrono::seconds(20);
    for (const int s : open) {
        pollfd ready{s, POLLIN, 0};
        const int left = static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(answered - Clock::now()).count()));
        char buffer[256];
        if (poll(&ready, 1, left) <= 0) continue;
        const ssize_t n = recv(s, buffer, sizeof buffer - 1, MSG_DONTWAIT);
        if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)).find(" 503 ") != std::string::npos) ++refused;
    }
    EXPECT_GT(refused, open.size() - 41 - 10) << "connections past the pool and its queue are refused at once";
    EXPECT_TRUE(server.running());
    for (const int s : open) close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(request(port, "/layer.json").status, 200) << server.log();
    EXPECT_GE(figure(health(port), "refused"), static_cast<double>(refused));
}

// Many clients asking for one tile that no one has asked for yet: it is
// made once, and all get the same bytes. The memory cache keeps to its
// bound.
TEST(Serve, ConcurrentRequestsForATileMakeItOnceAndTheCacheKeepsItsBound) {
    Pyramids p;
    const std::vector<std::string> files = tile_files(p.plain);
    ServerProcess server({p.raster, "--threads", "4", "--memory-cache", "20K"});
    ASSERT_GT(server.port(), 0) << server.log();
    std::vector<std::thread> clients;
    std::vector<std::string> got(32);
    for (std::size_t i = 0; i < got.size(); ++i)
        clients.emplace_back([&, i] { got[i] = request(server.port(), "/" + files.back()).body; });
    for (std::thread& t : clients) t.join();
    for (const std::string& g : got) EXPECT_TRUE(g == read_file(p.plain + "/" + files.back()));
    EXPECT_EQ(figure(health(server.port()), "made"), 1) << health(server.port());
    for (const std::string& name : files) ASSERT_EQ(request(server.port(), "/" + name).status, 200);
    const std::string figures = health(server.port());
    EXPECT_LE(figure(figures, "memory_bytes"), 20480) << figures;
    EXPECT_GT(figure(figures, "memory_tiles"), 0) << figures;
}

// SIGTERM: a request that has begun is answered (and its connection
// closed), idle connections are closed, and the process exits with 0.
TEST(Serve, SigtermFinishesTheRequestsInFlightThenExitsZero) {
    Pyramids p;
    ServerProcess server({p.raster});
    ASSERT_GT(server.port(), 0) << server.log();
    const int idle = connect_to(server.port());
    const int busy = connect_to(server.port());
    ASSERT_GE(busy, 0);
    const std::string head = "GET /layer.json HTTP/1.1\r\nHost: a\r\n";
    ASSERT_EQ(send(busy, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(server.pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(send(busy, "\r\n", 2, MSG_NOSIGNAL), 2);
    std::string raw;
    char buffer[65536];
    for (ssize_t n; (n = recv(busy, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
    close(busy);
    const HttpResponse r = parse_response(raw);
    EXPECT_EQ(r.status, 200) << raw.substr(0, 300);
    EXPECT_EQ(r.body, read_file(p.plain + "/layer.json"));
    EXPECT_EQ(r.header("connection"), "close");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(0, 10), 0) << server.log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    close(idle);
    EXPECT_NE(server.log().find("stopped"), std::string::npos) << server.log();
}

// The raster's file removed while it is served: its descriptors still
// read. Cut short: the tiles not made yet are 503 with GDAL's reason, the
// ones kept are still sent, and the server answers on.
TEST(Serve, ARasterThatGoesBadGives503ForWhatIsNotKept) {
    TempFolder folder;
    const std::string raster = folder.path("big.tif");
    write_terrain(raster, 1200, 1200);
    // A block cache smaller than the raster, so that tiles read the file.
    ServerProcess server({raster, "--read-raster-file", "--threads", "2", "--zoom", "13-14"}, {"GDAL_CACHEMAX=1"});
    ASSERT_GT(server.port(), 0) << server.log();
    const int port = server.port();
    const std::string layer = request(port, "/layer.json").body;
    // Tiles of zoom 14 from the layer's first rectangle there.
    const std::size_t at = layer.find("\"startX\"", layer.rfind("[{"));
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    ASSERT_EQ(std::sscanf(layer.c_str() + at, "\"startX\": %d, \"startY\": %d, \"endX\": %d, \"endY\": %d", &x0, &y0, &x1, &y1), 4)
        << layer.substr(at, 100);
    std::vector<std::string> names;
    for (int x = x0; x <= x1; ++x)
        for (int y = y0; y <= y1; ++y) names.push_back("/14/" + std::to_string(x) + "/" + std::to_string(y) + ".terrain");
    ASSERT_GT(names.size(), 40u);
    const std::string kept = names.front();
    EXPECT_EQ(request(port, kept).status, 200);

    fs::rename(raster, folder.path("moved.tif"));
    EXPECT_EQ(request(port, names[1]).status, 200) << "an open file still reads once its name is gone";
    fs::resize_file(folder.path("moved.tif"), 4096);
    int unavailable = 0;
    std::string reason;
    for (std::size_t i = 2; i < names.size(); ++i) {
        const HttpResponse r = request(port, names[i]);
        EXPECT_TRUE(r.status == 200 || r.status == 503) << r.status;
        if (r.status == 503) ++unavailable, reason = r.body;
    }
    EXPECT_GT(unavailable, 0);
    EXPECT_NE(reason.find("could not read"), std::string::npos) << reason;
    EXPECT_EQ(request(port, kept).status, 200) << "a kept tile is still sent";
    EXPECT_EQ(request(port, "/health").status, 200);
    EXPECT_GT(figure(health(port), "failures"), 0);
}

// Options the server cannot run with are refused with a line and code 1;
// an address in use with code 4.
TEST(Serve, BadOptionsAndABusyAddressAreRefused) {
    Pyramids p;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"serve"},
                                               {"serve", p.raster, "--zoom", "5-2"},
                                               {"serve", p.raster, "--memory-cache", "lots"},
                                               {"serve", p.raster, "--port", "70000"},
                                               {"serve", p.raster, "--threads", "0"},
                                               {"serve", "--raster", "a/b=" + p.raster},
                                               {"serve", "--raster", "10=" + p.raster},
                                               {"serve", p.raster, "--zoom", "0-20"}}) {
        const ToolRun run = run_optiland(args);
        EXPECT_EQ(run.exit_code, 1) << args.back() << ": " << run.err;
        EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << run.err;
    }
    EXPECT_EQ(run_optiland({"serve", p.folder.path("none.tif")}).exit_code, 2);
    ServerProcess first({p.raster});
    ASSERT_GT(first.port(), 0);
    const ToolRun second = run_optiland({"serve", p.raster, "--port", std::to_string(first.port())});
    EXPECT_EQ(second.exit_code, 4) << second.err;
}

#ifdef WRK_PROGRAM
// A few seconds of load from wrk over all the tiles, 32 connections: no
// error response, no socket error.
TEST(Serve, ALoadRunGetsNoErrorResponse) {
    Pyramids p;
    const std::vector<std::string> files = tile_files(p.plain);
    ServerProcess server({p.raster, "--memory-cache", "64K"});
    ASSERT_GT(server.port(), 0) << server.log();
    std::string script = "local paths = {";
    for (const std::string& f : files) script += "\"/" + f + "\",";
    script += "}\nlocal i = 0\nrequest = function()\n  i = i % #paths + 1\n  return wrk.format(\"GET\", paths[i])\nend\n";
    write_file(p.folder.path("tiles.lua"), script);
    const std::string report = command_output(std::string(WRK_PROGRAM) + " -t2 -c32 -d3s -s '" +
                                              p.folder.path("tiles.lua") + "' http://127.0.0.1:" +
                                              std::to_string(server.port()) + "/ 2>&1");
    EXPECT_NE(report.find("requests in"), std::string::npos) << report;
    EXPECT_EQ(report.find("Non-2xx"), std::string::npos) << report;
    EXPECT_EQ(report.find("Socket errors"), std::string::npos) << report;
    const std::size_t at = report.find(" requests in");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::atol(report.substr(report.rfind('\n', at) + 1).c_str()), 1000) << report;
}
#endif

#ifdef TERRAIN_VIEW_SCRIPT
// CesiumJS in headless Chromium takes layer.json and the tiles from the
// server, across origins, with normals: every tile it asks for comes (no
// 404 or other error) and becomes a mesh.
TEST(Serve, CesiumDrawsTheTerrainFromTheServer) {
    Pyramids p;
    ServerProcess server({p.raster, "--normals"});
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string report =
        command_output(NODE_PROGRAM " " TERRAIN_VIEW_SCRIPT " " CHROMIUM_PROGRAM " http://127.0.0.1:" +
                       std::to_string(server.port()) + "/ '" + p.folder.path("view.png") + "' 3 2>&1; echo exit $?");
    EXPECT_NE(report.find("state ready"), std::string::npos) << report;
    EXPECT_NE(report.find("exit 0"), std::string::npos) << report;
    EXPECT_EQ(report.find("notfound"), std::string::npos) << report;
    EXPECT_EQ(report.find("\nerror "), std::string::npos) << report;
    const std::size_t at = report.find("accepted ");
    ASSERT_NE(at, std::string::npos) << report;
    EXPECT_GE(std::stoi(report.substr(at + 9)), 5) << report;
    EXPECT_GE(figure(health(server.port()), "tiles"), 5);
}
#endif
