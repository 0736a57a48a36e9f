/*
 * Checks the reference counting of InterfacePtr and ModulePtr against fakes that do or do not
 * implement an interface. Each holder adds one to its target's References. It adds one to the
 * owner's OwnedInterfaces only when an owner is passed and the target implements the interface.
 * Copies add to both counts, moves keep them, and Reset or destruction gives both back. The fakes
 * live on the stack, so every test brings both counts back down before they go out of scope.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <utility>

#include "FakeModules.h"
#include "modules/InterfacePtr.h"
#include "modules/ModulePtr.h"

namespace Zembrix::Kzp::Test {
namespace {

// One row of the holder test. The table shows that the owner is counted only when the target
// implements FirstInterface; a failed cast leaves OwnedInterfaces at 0 even when an owner is
// given.
struct HolderCase {
    const char* label;
    bool targetImplements;
    bool withOwner;
    std::int32_t ownedPerHolder;
};

// Lets GoogleTest show a failing case by its label.
void PrintTo(const HolderCase& c, std::ostream* os) {
    *os << c.label;
}

class HolderCountingTest : public ::testing::TestWithParam<HolderCase> {};

TEST_P(HolderCountingTest, CountsOnTargetAndOwnerThroughCopyAndRelease) {
    const HolderCase& c = GetParam();
    Fake<FirstInterface> implementing;
    Fake<> plain;
    Fake<> owner;
    // The static_cast gives both branches of the conditional the same type, Module*.
    Module* target = c.targetImplements ? static_cast<Module*>(&implementing) : &plain;

    // The target's reference is taken in every case, even when the holder tests false because the
    // target lacks the interface.
    InterfacePtr<FirstInterface> holder(ModulePtr(target), c.withOwner ? &owner : nullptr);
    EXPECT_EQ(static_cast<bool>(holder), c.targetImplements);
    EXPECT_EQ(target->References(), 1);
    EXPECT_EQ(owner.OwnedInterfaces(), c.ownedPerHolder);

    {
        // A default-built holder filled by CopyFrom must add a second reference and, in the
        // counted case, a second owned interface; leaving the scope takes both back.
        InterfacePtr<FirstInterface> copy;
        copy.CopyFrom(holder);
        EXPECT_EQ(static_cast<bool>(copy), c.targetImplements);
        EXPECT_EQ(target->References(), 2);
        EXPECT_EQ(owner.OwnedInterfaces(), 2 * c.ownedPerHolder);
    }
    EXPECT_EQ(target->References(), 1);
    EXPECT_EQ(owner.OwnedInterfaces(), c.ownedPerHolder);

    // For ImplementsWithOwner this takes both counts from 1 to 0.
    holder.Reset();
    EXPECT_FALSE(holder);
    EXPECT_EQ(target->References(), 0);
    EXPECT_EQ(owner.OwnedInterfaces(), 0);
}

// Names each instance after its label instead of its index.
INSTANTIATE_TEST_SUITE_P(Holders, HolderCountingTest,
                         ::testing::Values(HolderCase{"ImplementsWithOwner", true, true, 1},
                                           HolderCase{"ImplementsWithoutOwner", true, false, 0},
                                           HolderCase{"NotImplementingWithOwner", false, true, 0},
                                           HolderCase{"NotImplementingWithoutOwner", false, false, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(InterfacePtrTest, DereferenceReachesTheTargetsInterface) {
    Fake<FirstInterface, SecondInterface> target;
    // A null owner means only References changes. The interface subobject may sit at another
    // address than the module, so the expectation compares against a static_cast.
    InterfacePtr<SecondInterface> holder(ModulePtr(&target), nullptr);
    EXPECT_EQ(holder.Get(), static_cast<SecondInterface*>(&target));
    EXPECT_EQ(&*holder, static_cast<SecondInterface*>(&target));
}

TEST(InterfacePtrTest, CopyConstructionCountsAndMoveKeepsCounts) {
    Fake<FirstInterface> target;
    Fake<> owner;
    // The optional lets the original holder be destroyed midway, while its copies live on.
    std::optional<InterfacePtr<FirstInterface>> holder;
    holder.emplace(ModulePtr(&target), &owner);

    InterfacePtr<FirstInterface> copy(*holder);
    EXPECT_EQ(target.References(), 2);
    EXPECT_EQ(owner.OwnedInterfaces(), 2);

    // The move hands its counts over without adding, so the totals stay at 2 and the source is
    // left empty.
    InterfacePtr<FirstInterface> moved(std::move(copy));
    EXPECT_FALSE(copy);
    EXPECT_TRUE(moved);
    EXPECT_EQ(target.References(), 2);
    EXPECT_EQ(owner.OwnedInterfaces(), 2);

    // Only moved is left, so each count falls from 2 to 1.
    holder.reset();
    EXPECT_EQ(target.References(), 1);
    EXPECT_EQ(owner.OwnedInterfaces(), 1);
}

// Copying into a holder that already has an owner must give that owner's
// count back; otherwise the owner would fail teardown's ownership check.
TEST(InterfacePtrTest, CopyFromIntoHeldHolderReleasesItsPreviousOwner) {
    Fake<FirstInterface> first;
    Fake<FirstInterface> second;
    Fake<> ownerA;
    Fake<> ownerB;
    InterfacePtr<FirstInterface> source(ModulePtr(&first), &ownerA);
    InterfacePtr<FirstInterface> destination(ModulePtr(&second), &ownerB);

    // The owner travels with the copy: destination drops second and ownerB before it takes first
    // under ownerA.
    destination.CopyFrom(source);
    EXPECT_EQ(destination.Get(), static_cast<FirstInterface*>(&first));
    EXPECT_EQ(first.References(), 2);
    EXPECT_EQ(second.References(), 0);
    EXPECT_EQ(ownerA.OwnedInterfaces(), 2);
    EXPECT_EQ(ownerB.OwnedInterfaces(), 0);

    const auto& alias = destination;
    destination = alias;  // self-copy changes nothing
    EXPECT_EQ(first.References(), 2);
    EXPECT_EQ(ownerA.OwnedInterfaces(), 2);
}

// Copy construction and copy assignment each add one, giving 3. Move assignment drops c's own
// reference and takes a's without adding, giving 2.
TEST(ModulePtrTest, CopiesCountAndResetReleases) {
    Fake<> module;
    ModulePtr a(&module);
    ModulePtr b(a);
    ModulePtr c;
    c = b;
    EXPECT_EQ(module.References(), 3);
    c = std::move(a);
    EXPECT_EQ(module.References(), 2);
    b.Reset();
    c.Reset();
    EXPECT_EQ(module.References(), 0);
    EXPECT_FALSE(ModulePtr(nullptr));
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
