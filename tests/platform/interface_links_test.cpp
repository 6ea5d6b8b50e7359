/*
 * Checks interface data from both ends: netmask bytes become a prefix length in a table of masks,
 * and the real interface list is read from the machine running the test. That second test looks
 * only at the loopback interface and the uniqueness of names, because the rest differs between
 * machines.
 */
#include <gtest/gtest.h>

#include <net/if.h>

#include "platform/interface_links.h"

namespace {

namespace P = Halvorn::Client::Platform;

TEST(InterfaceLinks, PrefixLengthOfMask) {
  struct Row {
    std::vector<unsigned char> mask;
    std::int32_t bits;
  };
  const std::vector<Row> rows{
      {{255, 255, 255, 0}, 24},
      {{255, 255, 255, 255}, 32},
      {{0, 0, 0, 0}, 0},
      {{255, 255, 240, 0}, 20},
      {{255, 0, 255, 0}, 8},  // not contiguous: the leading ones only
      {std::vector<unsigned char>(8, 255), 64},
  };
  for (const auto& r : rows) EXPECT_EQ(P::PrefixLengthOfMask(r.mask.data(), r.mask.size()), r.bits);
}

TEST(InterfaceLinks, TheSystemsLoopback) {
  // Every system has its loopback interface with 127.0.0.1/8 (only read, nothing sent).
  const auto links = P::ListSystemLinks();
  const P::LinkInfo* lo = nullptr;
  for (const auto& l : links)
    if (l.Flags & IFF_LOOPBACK) lo = &l;
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->Index);
  bool found = false;
  // One match is enough, since the loopback may carry further addresses such as ::1.
  for (const auto& a : lo->Addresses) found |= a.Address.to_string() == "127.0.0.1" && a.PrefixLength == 8;
  EXPECT_TRUE(found);
  // Each interface appears once.
  for (std::size_t i = 0; i < links.size(); ++i)
    for (std::size_t j = i + 1; j < links.size(); ++j) EXPECT_NE(links[i].Name, links[j].Name);
}

}  // namespace
