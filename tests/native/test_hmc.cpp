// The HMC engine: the fast iteration against the plain one, bit for bit,
// on the shapes whose bounces are hard (cones, thin slabs, starts on a
// face, two faces hit at once, no face at all), and what every iteration
// must keep: the point inside, or the chain where it stood.
#include "hmc/hmc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bits.h"

namespace {

// A fixed stream, so both iterations see the same draws.
struct Stream {
  std::uint64_t x;
  double uniform() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return (static_cast<double>(x >> 11) + 0.5) / 9007199254740992.0;
  }
  double normal() {
    double sum = -6.0;
    for (int i = 0; i < 12; ++i) sum += uniform();
    return sum;
  }
};

double stream_uniform(void *s) { return static_cast<Stream *>(s)->uniform(); }
double stream_normal(void *s) { return static_cast<Stream *>(s)->normal(); }

struct Case {
  std::string name;
  int d, m;
  std::vector<double> rows;  // m x d by columns
  std::vector<double> bounds;
  std::vector<double> start;
};

struct Inside {
  const Case *c;
  bool ever_outside = false;
};

bool judge_inside(const double *wz, const double *, void *context) {
  Inside *in = static_cast<Inside *>(context);
  for (int i = 0; i < in->c->m; ++i) {
    if (!(wz[i] - in->c->bounds[i] <= 1e-9)) return false;
  }
  return true;
}

std::vector<double> unit_rows(int m, int d, Stream &s) {
  std::vector<double> w(static_cast<std::size_t>(m) * d);
  for (int i = 0; i < m; ++i) {
    double norm = 0;
    for (int k = 0; k < d; ++k) {
      w[i + k * m] = s.normal();
      norm += w[i + k * m] * w[i + k * m];
    }
    for (int k = 0; k < d; ++k) w[i + k * m] /= std::sqrt(norm);
  }
  return w;
}

std::vector<double> times(const Case &c, const std::vector<double> &z) {
  std::vector<double> out(c.m, 0.0);
  for (int i = 0; i < c.m; ++i) {
    for (int k = 0; k < c.d; ++k) out[i] = product_plus(c.rows[i + k * c.m], z[k], out[i]);
  }
  return out;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  Stream s{12345};
  {  // a polytope, faces 0.5 to 2 out; block sizes and tails both used
    Case c{"polytope", 20, 37, unit_rows(37, 20, s), {}, std::vector<double>(20, 0.0)};
    for (int i = 0; i < c.m; ++i) c.bounds.push_back(0.5 + 1.5 * s.uniform());
    out.push_back(c);
  }
  {  // a cone whose apex lies 3 out: the law piles into it
    const int d = 6, m = 12;
    Case c{"cone", d, m, unit_rows(m, d, s), {}, {}};
    // Orient every face so that e = (1, 1, ...) / sqrt(d) points inside.
    for (int i = 0; i < m; ++i) {
      double along = 0;
      for (int k = 0; k < d; ++k) along += c.rows[i + k * m];
      if (along > 0) {
        for (int k = 0; k < d; ++k) c.rows[i + k * m] = -c.rows[i + k * m];
      }
    }
    std::vector<double> apex(d, 3.0 / std::sqrt(static_cast<double>(d)));
    c.bounds = times(c, apex);
    for (int k = 0; k < d; ++k) c.start.push_back(apex[k] * 1.01);
    out.push_back(c);
  }
  {  // an orthant of mixed signs, z >= l
    const int d = 9;
    Case c{"orthant", d, d, std::vector<double>(d * d, 0.0), {}, {}};
    for (int i = 0; i < d; ++i) {
      c.rows[i + i * d] = -1.0;
      const double l = (i % 2 ? 1.0 : -1.0) * (0.5 + i * 0.2);
      c.bounds.push_back(-l);
      c.start.push_back(l + 0.25);
    }
    out.push_back(c);
  }
  {  // a thin slab: many bounces an iteration
    const int d = 4, m = 6;
    Case c{"thin slab", d, m, unit_rows(m, d, s), {}, std::vector<double>(d, 0.0)};
    for (int k = 0; k < d; ++k) c.rows[1 + k * m] = -c.rows[0 + k * m];
    c.bounds = {1e-3, 1e-3, 2, 2, 2, 2};
    out.push_back(c);
  }
  {  // the start on a face, and the same face twice: every hit a tie
    const int d = 3, m = 5;
    Case c{"on a face, duplicated", d, m, unit_rows(m, d, s), {}, {}};
    for (int k = 0; k < d; ++k) c.rows[1 + k * m] = c.rows[0 + k * m];
    c.bounds = {0.0, 0.0, 1.5, 1.5, 1.5};
    for (int k = 0; k < d; ++k) c.start.push_back(-0.5 * c.rows[2 + k * m]);
    // Slide the start onto face 0 along its normal.
    const double on = times(c, c.start)[0];
    for (int k = 0; k < d; ++k) c.start[k] -= on * c.rows[0 + k * m];
    c.bounds[0] = c.bounds[1] = times(c, c.start)[0];
    out.push_back(c);
  }
  {  // one far face: most trajectories meet nothing
    Case c{"unbounded", 3, 1, {1.0, 0.0, 0.0}, {4.0}, {0.0, 0.0, 0.0}};
    out.push_back(c);
  }
  {  // no face at all
    Case c{"no faces", 5, 0, {}, {}, std::vector<double>(5, 0.1)};
    out.push_back(c);
  }
  return out;
}

struct Path {
  std::vector<double> z, wz, bounces;
  std::vector<int> outcomes;
};

// The fast iteration without a cache, with a slot for every face, and with
// two slots, which the faces hit keep taking from one another.
enum class Engine { plain, fast, fast_cached, fast_few_slots };

// A cache's memory, as a caller first hands it in.
struct CacheMemory {
  CacheMemory(int m, int d, int slots)
      : columns(static_cast<std::size_t>(slots) * m), rows(static_cast<std::size_t>(slots) * d),
        slot_of(m, -1), face_of(slots, -1), used(slots, 0), clock(2, 0.0),
        view{slots, columns.data(), rows.data(), slot_of.data(), face_of.data(), used.data(),
             clock.data()} {}
  std::vector<double> columns, rows;
  std::vector<int> slot_of, face_of;
  std::vector<unsigned char> used;
  std::vector<double> clock;
  hmc::Columns view;
};

Path run(const Case &c, Engine engine, int iterations, double max_bounces = 1e6) {
  Stream s{987654321};
  hmc::Generator g{stream_uniform, stream_normal, &s};
  Inside in{&c};
  hmc::Judge judge{judge_inside, &in};
  std::vector<double> start(c.d), velocity(c.d), along(c.m), kept(c.m), column(c.m);
  CacheMemory cache(c.m, c.d, engine == Engine::fast_few_slots ? std::min(2, c.m) : c.m);
  const bool cached = (engine == Engine::fast_cached || engine == Engine::fast_few_slots) && c.m > 0;
  hmc::Scratch scratch{start.data(), velocity.data(), along.data(), kept.data(), column.data(),
                       cached ? &cache.view : nullptr};
  hmc::Problem p{c.d, c.m, c.rows.data(), c.bounds.data()};
  Path r{c.start, std::vector<double>(c.m), {}, {}};
  for (int i = 0; i < iterations; ++i) {
    const bool current = i % 3 != 0;  // both ways of handing in W z
    if (current) r.wz = times(c, r.z);
    const hmc::Result out =
        engine == Engine::plain
            ? hmc::iterate_plain(p, r.z.data(), r.wz.data(), current, scratch, g, judge, max_bounces)
            : hmc::iterate(p, r.z.data(), r.wz.data(), current, scratch, g, judge, max_bounces);
    r.bounces.push_back(out.bounces);
    r.outcomes.push_back(static_cast<int>(out.outcome));
    for (double x : r.z) r.bounces.push_back(x);  // the whole path, not just its end
  }
  return r;
}

TEST(Hmc, FastIterationMatchesThePlainOneBitForBit) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const Path plain = run(c, Engine::plain, 60);
    for (Engine e : {Engine::fast, Engine::fast_cached, Engine::fast_few_slots}) {
      const Path fast = run(c, e, 60);
      EXPECT_EQ(bits(fast.bounces), bits(plain.bounces));
      EXPECT_EQ(bits(fast.z), bits(plain.z));
      EXPECT_EQ(bits(fast.wz), bits(plain.wz));
      EXPECT_EQ(fast.outcomes, plain.outcomes);
    }
  }
}

TEST(Hmc, EveryIterationEndsInsideAndHandsBackItsValues) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const Path r = run(c, Engine::fast_cached, 200);
    double bounces = 0;
    for (std::size_t i = 0; i < r.outcomes.size(); ++i) {
      EXPECT_EQ(r.outcomes[i], static_cast<int>(hmc::Outcome::moved));
    }
    for (std::size_t i = 0; i < r.bounces.size(); i += c.d + 1) bounces += r.bounces[i];
    const std::vector<double> wz = times(c, r.z);
    for (int i = 0; i < c.m; ++i) {
      EXPECT_LE(r.wz[i] - c.bounds[i], 1e-9);
      EXPECT_NEAR(r.wz[i], wz[i], 1e-12);
    }
    if (c.name == "thin slab") EXPECT_GT(bounces / 200, 100);
    if (c.name == "no faces") EXPECT_EQ(bounces, 0);
  }
}

TEST(Hmc, TooManyBouncesLeaveThePointWhereItWas) {
  const Case c = cases()[3];  // the thin slab
  ASSERT_EQ(c.name, "thin slab");
  const Path r = run(c, Engine::fast, 5, 3);
  for (int o : r.outcomes) EXPECT_EQ(o, static_cast<int>(hmc::Outcome::cut));
  EXPECT_EQ(bits(r.z), bits(c.start));
}

TEST(Hmc, TheEndRefusedByTheJudgeLeavesThePointWhereItWas) {
  const Case c = cases()[0];
  Stream s{5};
  hmc::Generator g{stream_uniform, stream_normal, &s};
  hmc::Judge never{[](const double *, const double *, void *) { return false; }, nullptr};
  std::vector<double> start(c.d), velocity(c.d), along(c.m), kept(c.m), column(c.m);
  hmc::Scratch scratch{start.data(), velocity.data(), along.data(), kept.data(), column.data(),
                       nullptr};
  hmc::Problem p{c.d, c.m, c.rows.data(), c.bounds.data()};
  std::vector<double> z = c.start, wz = times(c, z);
  const std::vector<double> wz0 = wz;
  const hmc::Result out = hmc::iterate(p, z.data(), wz.data(), true, scratch, g, never, 1e6);
  EXPECT_EQ(static_cast<int>(out.outcome), static_cast<int>(hmc::Outcome::outside));
  EXPECT_EQ(bits(z), bits(c.start));
  EXPECT_EQ(bits(wz), bits(wz0));
}

// The keys order hit times: a table of faces, each key checked against the
// entry time from the angle form a cos t + b sin t = r cos(t - phi).
TEST(Hmc, KeysAreHalfAngleTangentsOfTheEntryTime) {
  struct Row {
    double a, b, c;
    bool hits;  // within a half period
  } rows[] = {
      {0.0, 1.0, 0.5, true},           // moving out towards a face ahead
      {0.0, -1.0, 0.5, false},         // moving away from a face with c > 0
      {-2.0, -1.0, -1.5, true},        // c < 0: the pull of the origin carries it out
      {-1.0, 0.0, -0.5, true},         // the same, at rest across the face
      {0.5, 1.0, 0.5, true},           // on the face, moving out: hit now
      {0.5 + 1e-15, 1.0, 0.5, true},   // just beyond by rounding, moving out: hit now
      {0.5, -1.0, 0.5, false},         // on the face, moving in, c > 0
      {-0.5, -1.0, -0.5, true},        // on the face, moving in, c < 0: back later
      {0.0, 0.5, 0.6, false},          // out of reach
      {0.3, -0.2, 2.0, false},         // out of reach
      {-1.0, -0.0, -1.0, false},       // at rest on a face: not entering it
  };
  const double pi = std::acos(-1.0);
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.a) + " " + std::to_string(r.b) + " " + std::to_string(r.c));
    const double key = hmc::hit_key(r.a, r.b, r.c);
    if (!r.hits) {
      EXPECT_TRUE(std::isinf(key));
      continue;
    }
    const double radius = std::hypot(r.a, r.b);
    double time = std::atan2(r.b, r.a) - std::acos(std::min(1.0, r.c / radius));
    time = std::fmod(time + 4 * pi, 2 * pi);
    if (time > 2 * pi - 1e-9) time = 0;  // hit now
    ASSERT_LT(time, pi);
    EXPECT_NEAR(2 * std::atan(key), time, 1e-7);
  }
}

}  // namespace
