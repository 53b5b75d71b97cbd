// Threads for the engine's parallel work: a few that share out the pieces
// of one large job (the scan of a triangle of many thousands of grid points
// runs on several cores at once), and as many as a caller asks for, within
// the CPUs the process may use, for independent jobs (the tiles of a tiled
// refinement).
// The scans and the tiled refinement take their threads from here.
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
//
// `run_jobs(count, threads, job, idle)` is for jobs that are long (a tile,
// milliseconds and more) and many: it calls job(k, slot) once for each k in
// [0, count) on the pool's threads, at most `threads` of them (job_threads),
// while the caller sleeps, waking about every tenth of a second to call
// idle() (progress, cancellation), and returns once every job is done.
// `slot` in [0, job_threads(threads)) names the thread a job runs on: jobs
// of one slot never run at the same time, so state kept per thread (a
// reader, a buffer) can be kept per slot. A run takes the pool's threads
// and starts those it asks for beyond them for itself alone (joined before
// it returns); where the system refuses to start one, the run goes on with
// those it has, and with none at all on the caller, so that the jobs'
// results are the same, only later. Runs that start inside another (a
// job's own scans, run() or run_jobs() from inside a job or a piece) or
// while another is going on another thread happen on their caller, in
// order: no thread waits for threads that are busy with the run that waits
// for it, and the threads at work never exceed the run's.
// A job that throws, or an idle() that throws (a cancellation), stops the
// handing out of jobs; those already running finish, and run_jobs()
// rethrows idle()'s exception, else the first job's. It returns the number
// of threads that took part (1 on the caller alone): a tool can report
// fewer threads than asked for. To run "these N independent jobs on T
// threads": run_jobs(N, T, job, idle) with `idle` a no-op if nothing is to
// be polled.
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
        run_pieces(pieces, [](void* p, int k, int) { (*static_cast<Piece*>(p))(k); }, &piece);
    }

    // The slots, at most, of a run_jobs(count, threads, ...) with at least
    // `threads` jobs: `threads` within [1, usable_cpus()].
    static int job_threads(int threads);

    template <class Job, class Idle>
    int run_jobs(int count, int threads, Job& work, Idle& idle) {
        static_assert(std::is_invocable_v<Job&, int, int>, "a job is called with its index and slot");
        static_assert(std::is_invocable_v<Idle&>, "idle is called without arguments");
        return run_job_list(
            count, threads, [](void* j, int k, int slot) { (*static_cast<Job*>(j))(k, slot); }, &work,
            [](void* i) { (*static_cast<Idle*>(i))(); }, &idle);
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
    void run_pieces(int pieces, void (*call)(void*, int, int), void* context);
    int run_job_list(int count, int threads, void (*call)(void*, int, int), void* context, void (*idle)(void*),
                     void* idle_context);

    struct State;
    State* state_; // see the destructor
};
