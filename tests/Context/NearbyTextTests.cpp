#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Context/AccessibleElement.hpp"
#include "PostProcessing/GraphemeText.hpp"

namespace sorvano {
namespace {

struct Counters {
    int reads = 0;
    size_t queued = 0;
};

/// An element of a made-up tree that counts what is asked of it.
struct FakeElement final : AccessibleElement, std::enable_shared_from_this<FakeElement> {
    std::string name;
    std::optional<std::string> text;
    bool password = false;
    std::vector<std::shared_ptr<FakeElement>> kids;
    std::weak_ptr<FakeElement> up;
    Counters* counters;

    FakeElement(std::string name, Counters* counters) : name(std::move(name)), counters(counters) {}
    bool isPassword() override { return password; }
    std::optional<std::string> title() override { return count(name); }
    std::optional<std::string> description() override { return count(std::nullopt); }
    std::optional<std::string> value() override { return count(text); }
    std::optional<std::string> selectedText() override { return count(std::nullopt); }
    std::optional<int64_t> cursorPosition() override { return std::nullopt; }
    std::vector<AccessibleElementPtr> children(size_t limit) override {
        std::vector<AccessibleElementPtr> result;
        for (size_t i = 0; i < kids.size() && i < limit; ++i) result.push_back(kids[i]);
        counters->queued += result.size();
        return result;
    }
    AccessibleElementPtr parent() override { return up.lock(); }
    std::shared_ptr<FakeElement> add(const std::string& childName) {
        auto child = std::make_shared<FakeElement>(childName, counters);
        child->up = weak_from_this();
        kids.push_back(child);
        return child;
    }
    std::optional<std::string> count(std::optional<std::string> answer) {
        ++counters->reads;
        return answer;
    }
};

struct Walk {
    Counters counters;
    std::vector<std::string> found;
    bool stop = false;
    NearbyTextCollector collector{[this] { return stop; }, [this](std::string text) { found.push_back(text); }};
};

TEST(NearbyText, TheWalkReadsAtMostOneHundredElements) {
    Walk walk;
    auto root = std::make_shared<FakeElement>("root", &walk.counters);
    for (int i = 0; i < 150; ++i) root->add("label " + std::to_string(i));
    walk.collector.walkTreeText(root);
    ASSERT_EQ(walk.found.size(), 100u);
    EXPECT_EQ(walk.found.front(), "root");
    EXPECT_EQ(walk.found.back(), "label 98");
}

TEST(NearbyText, TheWalkQueuesAtMost220) {
    Walk walk;
    auto root = std::make_shared<FakeElement>("root", &walk.counters);
    std::vector<std::shared_ptr<FakeElement>> branches;
    for (int i = 0; i < 3; ++i) branches.push_back(root->add("branch " + std::to_string(i)));
    for (auto& branch : branches) {
        for (int j = 0; j < 90; ++j) branch->add(branch->name + " leaf " + std::to_string(j))->add("deep");
    }
    walk.collector.walkTreeText(root);
    // root, 3 branches, then leaves only: 96 of branch 0 is the budget's limit; nothing deep is reached.
    EXPECT_EQ(walk.found.size(), 100u);
    EXPECT_EQ(std::count(walk.found.begin(), walk.found.end(), "deep"), 0);
    EXPECT_EQ(walk.found[4], "branch 0 leaf 0");
    // Nothing is asked for that the walk could not read: with the root, 100 ever queued.
    EXPECT_EQ(walk.counters.queued, 99u);
}

TEST(NearbyText, FocusParentSiblingsThenWindow) {
    Walk walk;
    auto window = std::make_shared<FakeElement>("Window", &walk.counters);
    auto parent = window->add("Parent");
    std::shared_ptr<FakeElement> focused;
    for (int i = 0; i < 45; ++i) {
        auto sibling = parent->add("sibling " + std::to_string(i));
        if (i == 2) focused = sibling;
    }
    focused->text = std::string(2500, 'x') + std::string(2000, 'y');
    walk.collector.collectNearbyText(focused, window);
    ASSERT_GE(walk.found.size(), 3u);
    EXPECT_EQ(walk.found[0], std::string(2000, 'y'));  // the value, cut to its last 2000 characters
    EXPECT_EQ(walk.found[1], "sibling 2");
    EXPECT_EQ(walk.found[2], "Parent");
    // The first 40 siblings, the focused one with its value again.
    EXPECT_EQ(walk.found[3 + 40], "sibling 39");
    EXPECT_EQ(walk.found[3 + 41], "Window");
}

TEST(NearbyText, PasswordsAreNeverReadAndAStopEndsTheWalk) {
    Walk walk;
    auto window = std::make_shared<FakeElement>("Window", &walk.counters);
    auto secret = window->add("Password");
    secret->text = "hunter2";
    secret->password = true;
    walk.collector.readTextAttributes(*secret);
    EXPECT_EQ(walk.counters.reads, 0);
    walk.collector.collectNearbyText(secret, window);
    // The window as the parent, before its walk, and as the walk's root; the password field never.
    EXPECT_EQ(walk.found, (std::vector<std::string>{"Window", "Window", "Window"}));

    int readsBefore = walk.counters.reads;
    Walk stopped;
    stopped.stop = true;
    stopped.collector.collectNearbyText(secret, window);
    EXPECT_EQ(walk.counters.reads, readsBefore);
    EXPECT_TRUE(stopped.found.empty());
}

}  // namespace
}  // namespace sorvano
