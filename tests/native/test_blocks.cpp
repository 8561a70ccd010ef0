// The blocks: a problem's independent blocks as the components of its
// graph, labelled in the order of each block's first variable.
#include "blocks/components.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Components, LabelsEachBlockByItsFirstVariable) {
  struct Case {
    const char *name;
    int d;
    std::vector<int> from, to, labels;
  };
  const Case cases[] = {
      {"no edges", 3, {}, {}, {1, 2, 3}},
      {"blocks, a loop and a lone variable", 7, {1, 3, 7, 2}, {3, 5, 6, 2},
       {1, 2, 1, 3, 1, 4, 4}},
      // Edges that join the last variables first still leave variable 1's
      // block labelled 1.
      {"one chain, joined from its end", 5, {5, 4, 3, 2}, {4, 3, 2, 1}, {1, 1, 1, 1, 1}},
      {"two blocks that meet late", 4, {4, 2, 1}, {3, 4, 3}, {1, 1, 1, 1}}};
  for (const Case &c : cases) {
    std::vector<int> labels(c.d, 0);
    blocks::components(c.from.data(), c.to.data(), c.from.size(), c.d, labels.data());
    EXPECT_EQ(labels, c.labels) << c.name;
  }
}

}  // namespace
