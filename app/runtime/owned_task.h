#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QtGlobal>

#include <exception>
#include <functional>
#include <utility>

#include "app/runtime/main_actor.h"

namespace tessarine {

// What an owned task throws when it finds its owner gone.
class OwnerGoneError : public std::exception {
public:
    const char* what() const noexcept override { return "the task's owner is gone"; }
};

// An unstructured main-actor task's hold on its owner: never a strong
// reference, so the task ends when the owner is gone instead of keeping it.
template <typename Owner>
class TaskOwner {
public:
    explicit TaskOwner(Owner* owner) : owner_(owner) {}
    bool alive() const noexcept { return !owner_.isNull(); }
    // The owner, or OwnerGoneError when it is gone: call it after every await.
    Owner& get() const {
        if (owner_.isNull()) throw OwnerGoneError();
        return *owner_;
    }
    Owner* operator->() const { return &get(); }

private:
    QPointer<Owner> owner_;
};

// Starts `body(TaskOwner<Owner>)`, a coroutine returning QCoro::Task<>, as an
// unstructured task on the main actor. Nobody awaits it: a task that ends
// because its owner is gone or because it was cancelled ends quietly; any
// other error is the body's to handle, and what escapes is only logged.
namespace detail {

template <typename Owner>
QCoro::Task<> runOwnedTask(TaskOwner<Owner> held, std::function<QCoro::Task<>(TaskOwner<Owner>)> body) {
    try {
        co_await body(held);
    } catch (const OwnerGoneError&) {
    } catch (const CancellationError&) {
    } catch (const std::exception& error) {
        qWarning("an unstructured task ended with an error: %s", error.what());
    } catch (...) {
        qWarning("an unstructured task ended with an error");
    }
}

}  // namespace detail

template <typename Owner, typename Body>
void startOwnedTask(Owner* owner, Body body) {
    detail::runOwnedTask<Owner>(TaskOwner<Owner>(owner), std::move(body));
}

}  // namespace tessarine
