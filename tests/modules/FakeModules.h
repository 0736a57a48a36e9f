#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "modules/Module.h"
#include "modules/ModuleDispatcher.h"
#include "modules/RegisterModule.h"

namespace Zembrix::Kzp::Test {

// Interfaces that fake modules offer; their names appear in messages.
class FirstInterface {
public:
    virtual ~FirstInterface() = default;
};

class SecondInterface {
public:
    virtual ~SecondInterface() = default;
};

// Ordered record of lifecycle calls, "<name>.<call>", shared by all fakes.
class Journal {
public:
    static Journal& Get() {
        static Journal journal;
        return journal;
    }
    void Add(const std::string& entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    }
    std::vector<std::string> Entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// A module whose lifecycle calls are journaled and can be scripted per test.
class FakeModule : public Module {
public:
    std::string name = "unnamed";
    std::function<bool(const ModuleDispatcher&)> onInitialize;
    std::function<void(const ModuleDispatcher&)> onStart;
    std::function<void()> onFinish;
    std::function<void(const ModuleDispatcher&)> onFinalize;

    ~FakeModule() override { Journal::Get().Add(name + ".Delete"); }

    bool Initialize(const ModuleDispatcher& dispatcher) override {
        Journal::Get().Add(name + ".Initialize");
        return onInitialize ? onInitialize(dispatcher) : true;
    }
    void Start(const ModuleDispatcher& dispatcher) override {
        Journal::Get().Add(name + ".Start");
        if (onStart) {
            onStart(dispatcher);
        }
    }
    void Finish() override {
        Journal::Get().Add(name + ".Finish");
        if (onFinish) {
            onFinish();
        }
    }
    void Finalize(const ModuleDispatcher& dispatcher) override {
        Journal::Get().Add(name + ".Finalize");
        if (onFinalize) {
            onFinalize(dispatcher);
        }
    }
};

template <typename... Interfaces>
class Fake : public FakeModule, public Interfaces... {};

template <int Id>
inline int factoryCalls = 0;

template <int Id, typename... Interfaces>
Module* CreateFake() {
    ++factoryCalls<Id>;
    return new Fake<Interfaces...>();
}

// A factory that needs the interfaces Deps and drops them at once.
template <int Id, typename... Deps>
Module* CreateNeeding(InterfacePtr<Deps>...) {
    ++factoryCalls<Id>;
    return new Fake<>();
}

template <int Id, typename... Interfaces>
using FakeKey = RegisterModule<>::ModuleFromFunc<&CreateFake<Id, Interfaces...>>;

// Registers a fake that implements and offers Interfaces, under `name`.
template <int Id, typename... Interfaces>
FakeModule& AddFake(const std::string& name) {
    RegisterModule<> builder(name);
    (builder.template Implements<Interfaces>(), ...);
    auto& module = dynamic_cast<FakeModule&>(*builder.template CreateFromFunc<&CreateFake<Id, Interfaces...>>());
    module.name = name;
    return module;
}

}  // namespace Zembrix::Kzp::Test
