// The HMC engine's iteration against its plain version on the same draws:
// the polytopes and the cone of bench/engines.R (in whitened form: random
// unit rows, faces 1 to 2 out, or through an apex 3 out), each timed over
// the same iterations from the same start and stream, interleaved and
// repeated, medians printed with the speed-up. The draws are checked to be
// the same bit for bit.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hmc/hmc.h"

namespace {

// The distribution objects live beside the generator because a normal distribution may hold back a
// value between calls; rebuilding one for each draw could change the sequence.
struct Stream {
  std::mt19937_64 engine;
  std::normal_distribution<double> normal{0.0, 1.0};
  std::uniform_real_distribution<double> uniform{0.0, 1.0};
};
double stream_uniform(void *s) { return static_cast<Stream *>(s)->uniform(static_cast<Stream *>(s)->engine); }
double stream_normal(void *s) { return static_cast<Stream *>(s)->normal(static_cast<Stream *>(s)->engine); }
bool always_inside(const double *, const double *, void *) { return true; }

struct Problem {
  std::string name;
  int d, m, iterations;
  std::vector<double> rows, bounds, start;
};

// Seeds its generator from d, plus 1000 for a cone, so a given problem comes out the same on each
// run. The m = 2d rows are stored by column: entry (i, k) sits at i + k * m.
Problem make(const std::string &name, int d, bool cone, int iterations) {
  std::mt19937_64 g(static_cast<unsigned>(d) + (cone ? 1000u : 0u));
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(1.0, 2.0);
  const int m = 2 * d;
  Problem p{name, d, m, iterations, std::vector<double>(static_cast<std::size_t>(m) * d), {}, {}};
  std::vector<double> axis(d, 1.0 / std::sqrt(static_cast<double>(d)));
  for (int i = 0; i < m; ++i) {
    double norm = 0, along = 0;
    for (int k = 0; k < d; ++k) {
      const double w = normal(g);
      p.rows[i + static_cast<std::size_t>(k) * m] = w;
      norm += w * w;
      along += w * axis[k];
    }
    // For a cone, a row pointing along the axis is flipped, so its product with the axis is at
    // most zero and the start further out satisfies it.
    const double sign = cone && along > 0 ? -1.0 : 1.0;
    for (int k = 0; k < d; ++k) p.rows[i + static_cast<std::size_t>(k) * m] *= sign / std::sqrt(norm);
    double at_apex = 0;
    for (int k = 0; k < d; ++k) at_apex += p.rows[i + static_cast<std::size_t>(k) * m] * 3.0 * axis[k];
    // A cone's face passes through the point 3 along the axis. With a row whose product with the
    // axis is -0.2, the bound is -0.6 and the start at 3.3 gives -0.66, which is 0.06 inside.
    p.bounds.push_back(cone ? at_apex : uniform(g));
  }
  for (int k = 0; k < d; ++k) p.start.push_back(cone ? 3.3 * axis[k] : 0.0);
  return p;
}

// The order matters: main casts 0, 1 and 2 to these values and uses the same numbers to index its
// times and end points.
enum class Engine { plain, fast, cached };

// Builds the stream, buffers and cache afresh and seeds with 42 each time, so no run inherits
// anything from another. Allocation falls before the clock starts, but the cached engine begins
// with an empty cache and pays for filling it within the timing.
double run(const Problem &p, Engine e, std::vector<double> *end, double *bounces) {
  Stream s{std::mt19937_64(42)};
  hmc::Generator gen{stream_uniform, stream_normal, &s};
  hmc::Judge judge{always_inside, nullptr};
  std::vector<double> start(p.d), velocity(p.d), along(p.m), kept(p.m), column(p.m);
  // A slot for every face.
  const int slots = e == Engine::cached ? p.m : 0;
  std::vector<double> columns(static_cast<std::size_t>(slots) * p.m), rows(static_cast<std::size_t>(slots) * p.d);
  std::vector<int> slot_of(p.m, -1), face_of(slots, -1);
  std::vector<unsigned char> used(slots, 0);
  double clock[2] = {0, 0};
  // The structs below hold bare pointers into these vectors, which must therefore keep their size
  // until the loop ends.
  hmc::Columns cache{slots, columns.data(), rows.data(), slot_of.data(), face_of.data(), used.data(), clock};
  hmc::Scratch scratch{start.data(), velocity.data(), along.data(), kept.data(), column.data(),
                       e == Engine::cached ? &cache : nullptr};
  hmc::Problem problem{p.d, p.m, p.rows.data(), p.bounds.data()};
  std::vector<double> z = p.start, wz(p.m);
  *bounces = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < p.iterations; ++i) {
    // On the first pass wz is still all zeros, so the flag is false; afterwards wz carries over
    // from the previous call.
    const hmc::Result r =
        e == Engine::plain
            ? hmc::iterate_plain(problem, z.data(), wz.data(), i > 0, scratch, gen, judge, 1e7)
            : hmc::iterate(problem, z.data(), wz.data(), i > 0, scratch, gen, judge, 1e7);
    *bounces += r.bounces;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *end = z;
  return seconds;
}

// Takes its argument by value because it sorts it. It needs at least one element; five times give
// the third smallest.
double median(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  return x[x.size() / 2];
}

}  // namespace

int main() {
  std::vector<Problem> problems = {make("polytope d = 200", 200, false, 300),
                                   make("polytope d = 500", 500, false, 100),
                                   make("cone d = 50", 50, true, 300)};
  std::printf("%-18s %10s %12s %12s %12s %9s %9s\n", "problem", "bounces/it", "plain us/it",
              "fast us/it", "+Gram, rows", "fast x", "+both x");
  for (const Problem &p : problems) {
    std::vector<double> times[3];
    std::vector<double> ends[3];
    double bounces = 0;
    for (int rep = 0; rep < 5; ++rep) {
      // Each run overwrites the end point and resets the bounce count, so what is reported below
      // comes from the last repetition.
      for (int e = 0; e < 3; ++e) times[e].push_back(run(p, static_cast<Engine>(e), &ends[e], &bounces));
    }
    // Compares the bytes of the final points, so even 0.0 against -0.0 counts as a difference.
    const bool same = std::memcmp(ends[0].data(), ends[1].data(), sizeof(double) * p.d) == 0 &&
                      std::memcmp(ends[0].data(), ends[2].data(), sizeof(double) * p.d) == 0;
    const double plain = median(times[0]), fast = median(times[1]), cached = median(times[2]);
    std::printf("%-18s %10.1f %12.1f %12.1f %12.1f %9.2f %9.2f%s\n", p.name.c_str(),
                bounces / p.iterations, 1e6 * plain / p.iterations, 1e6 * fast / p.iterations,
                1e6 * cached / p.iterations, plain / fast, plain / cached,
                same ? "" : "  DRAWS DIFFER");
    // Stops at the first mismatch, after its row is printed, and the exit status reports it.
    if (!same) return 1;
  }
  return 0;
}
