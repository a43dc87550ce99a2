/*
 * Runs DiffTree on tries built in memory and compares the outcome as text. F and D build files and
 * folders whose hashes are readable strings, SameBytes serves as the equality, and Describe
 * flattens the changes into one string, so a wrong order fails a case just as a wrong change does.
 * The second test also covers error texts and cancellation.
 */
#include "gitengine/utils/merkletrie/difftree.h"

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "base/text.h"

namespace gitengine::utils::merkletrie {
namespace {

// A node of a test trie: a file holds its content as hash; a folder's hash
// covers its children. Opening a folder marked broken fails.
class Node : public noder::Noder {
 public:
  Node(std::string name, std::string content) : name_(std::move(name)), hash_(std::move(content)) {}
  Node(std::string name, std::vector<noder::NoderPtr> children, bool broken = false)
      : name_(std::move(name)), children_(std::move(children)), dir_(true), broken_(broken) {
    // Joins the names and hashes of the children in the order given: a folder with file a of
    // content 1 hashes to "a(1)". Children is not called here, so a broken folder still has a
    // hash.
    for (const auto& c : children_) hash_ += std::string(c->Name()) + "(" + std::string(base::AsText(c->Hash())) + ")";
  }
  base::Result<std::vector<noder::NoderPtr>> Children() const override {
    // Counted before the broken check and reached from NumChildren too, so failed openings and
    // mere counting show up as well.
    ++opened;
    if (broken_) return std::unexpected(base::Error::New("unreadable " + name_));
    return children_;
  }
  std::span<const std::byte> Hash() const override { return base::AsBytes(hash_); }
  bool IsDir() const override { return dir_; }
  std::string_view Name() const override { return name_; }
  base::Result<size_t> NumChildren() const override {
    ASSIGN_OR_RETURN(auto c, Children());
    return c.size();
  }
  std::string String() const override { return name_; }

  static inline int opened = 0;

 private:
  std::string name_;
  std::vector<noder::NoderPtr> children_;
  std::string hash_;
  bool dir_ = false;
  bool broken_ = false;
};

noder::NoderPtr F(std::string name, std::string content) { return std::make_shared<Node>(name, content); }
noder::NoderPtr D(std::string name, std::vector<noder::NoderPtr> children, bool broken = false) {
  return std::make_shared<Node>(name, std::move(children), broken);
}

bool SameBytes(const noder::Hasher& a, const noder::Hasher& b) {
  return base::AsText(a.Hash()) == base::AsText(b.Hash());
}

std::string Describe(const Changes& changes) {
  std::string out;
  for (const auto& c : changes) {
    // The path comes from the new side unless that is empty, which is the case for deletions.
    out += fmt::format("{} {};", String(*c.Action()), (c.To.Empty() ? c.From : c.To).String());
  }
  return out;
}

TEST(DiffTreeTest, Cases) {
  struct Case {
    std::string_view name;
    noder::NoderPtr from, to;
    std::string_view want;
  };
  // In "bytewise order" B precedes a, because capitals have the smaller byte values, and folder a
  // precedes a.txt as its prefix. Comparing whole strings would differ: '.' is 0x2E and '/' is
  // 0x2F, so "a.txt" would come before "a/z".
  const Case kCases[] = {
      {"both absent", nullptr, nullptr, ""},
      {"both empty", D("", {}), D("", {}), ""},
      {"file replaced by a folder", D("", {F("a", "1")}), D("", {D("a", {F("y", "2"), F("x", "3")})}),
       "Delete a;Insert a/x;Insert a/y;"},
      {"folder emptied but present", D("", {D("d", {F("f", "1"), D("e", {F("g", "2")})})}), D("", {D("d", {})}),
       "Delete d/e/g;Delete d/f;"},
      {"new empty folder", D("", {F("a", "1")}), D("", {F("a", "1"), D("n", {})}), ""},
      {"move", D("", {F("b", "1")}), D("", {F("a", "1")}), "Insert a;Delete b;"},
      {"bytewise order", D("", {}), D("", {F("a.txt", "1"), D("a", {F("z", "2")}), F("B", "3")}),
       "Insert B;Insert a/z;Insert a.txt;"},
      {"modify deep", D("", {D("x", {D("y", {F("f", "1")})})}), D("", {D("x", {D("y", {F("f", "2")})})}),
       "Modify x/y/f;"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DiffTree(c.from, c.to, SameBytes);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Describe(*got), c.want);
  }
}

TEST(DiffTreeTest, EqualSubtreesAreNeverOpenedAndFailuresNameTheirTrie) {
  auto shared = D("big", {F("a", "1"), D("inner", {F("b", "2")})}, /*broken=*/true);
  Node::opened = 0;
  auto same = DiffTree(D("", {shared, F("f", "1")}), D("", {shared, F("f", "2")}), SameBytes);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(Describe(*same), "Modify f;");
  EXPECT_EQ(Node::opened, 2);  // the two roots only

  auto broken_from = DiffTree(D("", {D("d", {F("a", "1")}, true)}), D("", {D("d", {F("a", "2")})}), SameBytes);
  ASSERT_FALSE(broken_from);
  EXPECT_EQ(broken_from.error().Message(), "from: unreadable d");
  // Fails on another route than the case above: the first trie has no d, so the folder is opened
  // while its insertions are collected, not while two nodes are compared.
  auto broken_to = DiffTree(D("", {}), D("", {D("d", {F("a", "2")}, true)}), SameBytes);
  ASSERT_FALSE(broken_to);
  EXPECT_EQ(broken_to.error().Message(), "to: unreadable d");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(DiffTreeContext(ctx, D("", {F("a", "1")}), nullptr, SameBytes).error(), ErrCanceled));
  EXPECT_TRUE(base::Is(Change{}.Action().error(), ErrMalformedChange));
}

}  // namespace
}  // namespace gitengine::utils::merkletrie
