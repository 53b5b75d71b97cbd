// A few threads that share out the pieces of one large job: the scan of a
// triangle of many thousands of grid points runs on several cores at once.
//
// `run(pieces, piece)` calls piece(k) once for each k in [0, pieces), on the
// calling thread and on the pool's threads, and returns when every call is
// done; what the calls wrote is then visible to the caller. Pieces should be
// independent and large (tens of microseconds): a run costs about a
// microsecond while the threads are awake and more once they have slept.
// Where there are no threads (a build without them, a single core, a forked
// child), and for a run that starts while another is going (from inside one
// of its pieces, or from another thread), every piece runs on the caller, in
// order. A piece that throws stops the handing out of the run's pieces, and
// run() rethrows the first exception once every thread is done with it.
#pragma once

#include <cstddef>
#include <type_traits>

class Workers {
public:
    // The process-wide pool, started on first use.
    static Workers& shared();

    // Threads that take part in a run, the caller included (1 when alone).
    int size() const;

    // The threads the pool starts beside the caller (when the system gives
    // them all), without starting it: for a budget of memory made before.
    // One less than the CPUs the process may use (usable_cpus), at most 8,
    // and at most the limit set_thread_limit gave.
    static int planned_threads();

    // The CPUs the process may run on: those of its affinity mask, fewer
    // when its cgroup's CPU quota allows fewer (rounded up); at least 1.
    static int usable_cpus();

    // Caps the threads a run takes part on, the caller included, for a pool
    // that has not started yet (a program's "--threads N"): 1 starts none.
    static void set_thread_limit(int threads);

    template <class Piece>
    void run(int pieces, Piece& piece) {
        static_assert(std::is_invocable_v<Piece&, int>, "a piece is called with its index");
        run_pieces(pieces, [](void* p, int k) { (*static_cast<Piece*>(p))(k); }, &piece);
    }

    // body(i) for each i in [0, count), in pieces of `per_piece` indices.
    template <class Body>
    void for_each_index(std::size_t count, std::size_t per_piece, Body&& body) {
        auto piece = [&](int k) {
            const std::size_t begin = static_cast<std::size_t>(k) * per_piece;
            const std::size_t end = count - begin < per_piece ? count : begin + per_piece;
            for (std::size_t i = begin; i < end; ++i) body(i);
        };
        run(static_cast<int>((count + per_piece - 1) / per_piece), piece);
    }

    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

private:
    Workers();
    void run_pieces(int pieces, void (*call)(void*, int), void* context);

    struct State;
    State* state_; // see the destructor
};
