// The operating system's credential store on Linux: items of one schema in
// the Secret Service's default collection, reached through libsecret. The
// item name is the "target" attribute and the label.
//
// Two kinds of waiting meet here. The Secret Service's own answers are
// bounded: a call that gets none within the time limit is cancelled and
// counts as silence. The answer of the system's unlock window is the user's,
// and is waited for as long as the window stays open: the user may take a
// while to type the keyring's password, and an unlock made late is still an
// unlock. So every prompt goes through the service object of our own below,
// which performs it without the call's cancellable. That is also what keeps
// libsecret from answering a task twice: cancelling a prompt makes libsecret
// send Dismiss from the thread that cancels, with the reply handed to the
// process's default main context (the window's loop); when the user's
// unlock completes the prompt first, that reply is an error for a task
// already answered, and g_task_return_error finds it returned
// ("'!task->ever_returned' failed"), while the operation itself has already
// failed as cancelled and the unlock is lost to it.
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "kestro/credentials.hpp"
#include "kestro/text.hpp"

namespace kestro::credentials::win {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "com.kestro.Credential";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> g_limit_ms{std::chrono::milliseconds(kSecretServiceTimeout).count()};
Clock::duration call_limit() { return std::chrono::milliseconds(g_limit_ms.load()); }
std::string limit_text() {
  const std::int64_t ms = g_limit_ms.load();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

// When the last call went unanswered; 0 once a call has an answer.
// A Secret Service that let one call run out of time is not asked again for
// a while: every credential read would otherwise wait the whole limit, one
// after another, while the program has nothing else to read them from.
std::atomic<Clock::rep> g_unanswered_at{0};

std::optional<Clock::duration> quiet_left() {
  const Clock::rep at = g_unanswered_at.load();
  if (at == 0) return std::nullopt;
  const auto left = Clock::time_point(Clock::duration(at)) + kSecretServiceRetryAfter - Clock::now();
  if (left <= Clock::duration::zero()) return std::nullopt;
  return left;
}

// ---- the unlock window ------------------------------------------------------

// One unlock window at a time, for the whole process: a call that needs one
// while another is open waits for that one's answer first, which is mostly
// all it needed.
struct Unlocking {
  std::mutex mutex;
  std::condition_variable closed;
  bool open = false;
  // The user dismissed the window (or the service let it go without an
  // unlock): calls that need the keyring unlocked fail at once rather than
  // ask again, until allow_unlock_prompt.
  bool refused = false;
};
Unlocking& unlocking() {
  static Unlocking u;
  return u;
}

constexpr std::string_view kRefused = "the keyring stays locked: its unlock was dismissed in the system's window";

// One call to the Secret Service: its cancellable, which the time limit
// fires unless an unlock window is open, and what became of its windows.
struct Call {
  GCancellable* cancel = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable changed;
  Clock::time_point deadline = Clock::now() + call_limit();
  bool done = false;
  bool prompting = false;  // an unlock window of this call is open, or waited for
  bool timed_out = false;  // the limit fired the cancellable
  bool refused = false;    // a window of this call ended without an unlock, or was not shown for that reason
  ~Call() { g_object_unref(cancel); }
};

// The call the libsecret call on this thread belongs to. libsecret runs a
// synchronous call's steps on the calling thread, prompts included.
thread_local std::shared_ptr<Call> t_call;

// Whether a window may be shown for `call`; marks it prompting. Waits while
// another window is open (however long the user takes there).
bool begin_prompt(const std::shared_ptr<Call>& call) {
  if (call) {
    std::lock_guard lock(call->mutex);
    if (call->timed_out) return false;
    call->prompting = true;  // from here the limit waits for the user
  }
  auto& u = unlocking();
  std::unique_lock lock(u.mutex);
  u.closed.wait(lock, [&] { return !u.open; });
  if (u.refused) {
    if (call) call->refused = true;
    return false;
  }
  u.open = true;
  return true;
}

void end_prompt(const std::shared_ptr<Call>& call, bool shown, bool unlocked) {
  if (shown) {
    auto& u = unlocking();
    {
      std::lock_guard lock(u.mutex);
      u.open = false;
      u.refused = !unlocked;
    }
    u.closed.notify_all();
  }
  if (call) {
    {
      std::lock_guard lock(call->mutex);
      call->prompting = false;
      if (shown && !unlocked) call->refused = true;
      call->deadline = Clock::now() + call_limit();  // the service's own answers are bounded again
    }
    call->changed.notify_all();
  }
}

// Whether a prompt's result says nothing was unlocked (the system's keyring
// sends an empty list, or another type, when its window is dismissed).
bool nothing_unlocked(GVariant* result, const GVariantType* expected) {
  if (result == nullptr) return true;
  if (expected != nullptr && !g_variant_is_of_type(result, expected)) return true;
  if (g_variant_is_container(result)) return g_variant_n_children(result) == 0;
  if (g_variant_is_of_type(result, G_VARIANT_TYPE_OBJECT_PATH)) {
    return std::string_view(g_variant_get_string(result, nullptr)) == "/";
  }
  return false;
}

// The answer of a window that unlocked nothing, in the type libsecret asked
// for: it reads the answer of every window without a failure, and a
// missing one would be read as a value all the same.
GVariant* nothing_of(const GVariantType* type) {
  if (type == nullptr) return nullptr;
  if (g_variant_type_is_array(type)) return g_variant_new_array(g_variant_type_element(type), nullptr, 0);
  if (g_variant_type_equal(type, G_VARIANT_TYPE_OBJECT_PATH)) return g_variant_new_object_path("/");
  if (g_variant_type_equal(type, G_VARIANT_TYPE_STRING)) return g_variant_new_string("");
  return nullptr;
}

// Answers a window's task with `value`, or with nothing of the expected type.
void answer(GTask* task, const GVariantType* expected, GVariant* value) {
  if (value == nullptr || (expected != nullptr && !g_variant_is_of_type(value, expected))) value = nothing_of(expected);
  if (value == nullptr) return g_task_return_pointer(task, nullptr, nullptr);
  g_task_return_pointer(task, g_variant_ref_sink(value), reinterpret_cast<GDestroyNotify>(g_variant_unref));
}

// ---- the service object of our own -------------------------------------------

struct PromptTask {
  GVariantType* expected = nullptr;
  std::shared_ptr<Call> call;
  ~PromptTask() {
    if (expected) g_variant_type_free(expected);
  }
};

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type, GCancellable*,
                  GAsyncReadyCallback callback, gpointer user_data);

void prompt_performed(GObject* source, GAsyncResult* result, gpointer data) {
  GTask* task = G_TASK(data);
  auto* pt = static_cast<PromptTask*>(g_task_get_task_data(task));
  GError* error = nullptr;
  GVariant* value = secret_prompt_perform_finish(SECRET_PROMPT(source), result, &error);
  const bool unlocked = error == nullptr && !nothing_unlocked(value, pt->expected);
  end_prompt(pt->call, true, unlocked);
  if (error != nullptr)
    g_task_return_error(task, error);
  else
    answer(task, pt->expected, value);
  if (value != nullptr) g_variant_unref(value);
  g_object_unref(task);
}

// Each task below is answered exactly once, on its one road.
void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type, GCancellable*,
                  GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(self, nullptr, callback, user_data);
  g_task_set_source_tag(task, reinterpret_cast<gpointer>(&prompt_async));
  auto* pt = new PromptTask{return_type ? g_variant_type_copy(return_type) : nullptr, t_call};
  g_task_set_task_data(task, pt, [](gpointer p) { delete static_cast<PromptTask*>(p); });
  if (!begin_prompt(pt->call)) {
    end_prompt(pt->call, false, false);
    // The service made the window for us; it is not shown, so it goes.
    GVariant* r = g_dbus_proxy_call_sync(G_DBUS_PROXY(prompt), "Dismiss", g_variant_new("()"),
                                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
    answer(task, pt->expected, nullptr);
    g_object_unref(task);
    return;
  }
  // No cancellable, and no expected type for libsecret to check: a result of
  // another type would make it warn and never answer the task.
  secret_prompt_perform(prompt, nullptr, nullptr, nullptr, prompt_performed, task);
}

GVariant* prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

GVariant* prompt_sync(SecretService* self, SecretPrompt* prompt, GCancellable*, const GVariantType* return_type,
                      GError** error) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GAsyncResult* result = nullptr;
  prompt_async(self, prompt, return_type, nullptr,
               [](GObject*, GAsyncResult* r, gpointer p) { *static_cast<GAsyncResult**>(p) = G_ASYNC_RESULT(g_object_ref(r)); },
               &result);
  while (result == nullptr) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  GVariant* value = prompt_finish(self, result, error);
  g_object_unref(result);
  return value;
}

struct OwnService {
  SecretService parent;
};
struct OwnServiceClass {
  SecretServiceClass parent_class;
};

GType own_service_type() {
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, "KestroSecretService", sizeof(OwnServiceClass),
      [](gpointer klass, gpointer) {
        auto* c = SECRET_SERVICE_CLASS(klass);
        c->prompt_async = prompt_async;
        c->prompt_finish = prompt_finish;
        c->prompt_sync = prompt_sync;
      },
      sizeof(OwnService), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// The service of the session bus, opened once it answers, with a session for
// moving secrets. Kept for the life of the process, as libsecret keeps its own.
// Opened by one call at a time: the session's key exchange runs in libgcrypt,
// which two threads must not enter at once for it, and one session serves all.
std::mutex g_service_mutex;
SecretService* g_service = nullptr;

SecretService* service(GCancellable* cancel, GError** error) {
  std::lock_guard lock(g_service_mutex);  // held no longer than the open's own limit
  if (g_service == nullptr)
    g_service = secret_service_open_sync(own_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, cancel, error);
  return g_service != nullptr ? SECRET_SERVICE(g_object_ref(g_service)) : nullptr;
}

// ---- one bounded call ---------------------------------------------------------

// A failure of one step: the call named, and why.
struct Failure {
  std::string call;
  std::string detail;
};

std::string describe(const GError* error) {
  return fmt::format("{} {}: {}", g_quark_to_string(error->domain), error->code, error->message);
}

// Runs `steps` (which call libsecret with the given cancellable and answer a
// failure, if any) with the time limit on the service's own answers.
template <class F>
std::optional<Failure> bounded_call(std::string_view first_call, F&& steps) {
  if (const auto left = quiet_left()) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(*left).count();
    return Failure{std::string(first_call),
                   fmt::format("no answer from the Secret Service within {} on an earlier call; it is asked again in {}s",
                               limit_text(), seconds)};
  }
  auto call = std::make_shared<Call>();
  std::thread watchdog([call] {
    std::unique_lock lock(call->mutex);
    while (!call->done) {
      if (call->prompting) {
        call->changed.wait(lock);
      } else if (Clock::now() >= call->deadline) {
        // Under the call's lock, so no window begins for a cancelled call.
        call->timed_out = true;
        g_cancellable_cancel(call->cancel);
        return;
      } else {
        call->changed.wait_until(lock, call->deadline);
      }
    }
  });
  t_call = call;
  std::optional<Failure> failure = steps(call->cancel);
  t_call.reset();
  {
    std::lock_guard lock(call->mutex);
    call->done = true;
  }
  call->changed.notify_all();
  watchdog.join();
  if (call->timed_out && failure) {
    g_unanswered_at.store(Clock::now().time_since_epoch().count());
    failure->detail = fmt::format("no answer from the Secret Service within {}", limit_text());
  } else {
    g_unanswered_at.store(0);  // any answer, even a refusal, shows the service is there again
  }
  return failure;
}

Error call_failed(const Failure& f) { return Error::storage(fmt::format("{} failed ({})", f.call, f.detail)); }

// A name is a C string on the bus: one with NUL would reach another item.
Status check_name(std::string_view call, std::string_view name) {
  if (text::contains_nul(name)) return fail(call_failed({std::string(call), "item name contains NUL"}));
  return ok();
}

struct Attributes {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  explicit Attributes(const std::string& target) {
    g_hash_table_insert(table, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

struct Items {
  GList* list = nullptr;
  ~Items() { g_list_free_full(list, g_object_unref); }
};

// The items of `target`, locked ones included. The search names the target
// alone: the system's keyring hides every other attribute of a locked item,
// the schema's name too, so a search naming the schema would find a locked
// item missing, and a later write would put a new secret in its place.
std::optional<Failure> find(SecretService* svc, const std::string& target, GCancellable* cancel, Items& out) {
  GError* error = nullptr;
  Attributes attrs(target);
  out.list = secret_service_search_sync(svc, nullptr, attrs.table,
                                        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                        cancel, &error);
  if (error != nullptr) {
    Failure f{"secret_service_search_sync", describe(error)};
    g_error_free(error);
    return f;
  }
  return std::nullopt;
}

// Unlocks `objects` (items or collections), through the system's window when
// the keyring asks for one. Fails when anything stays locked.
std::optional<Failure> unlock(SecretService* svc, GList* objects, GCancellable* cancel) {
  constexpr std::string_view kCall = "secret_service_unlock_sync";
  {
    auto& u = unlocking();
    std::lock_guard lock(u.mutex);
    if (u.refused && !u.open) return Failure{std::string(kCall), std::string(kRefused)};
  }
  GError* error = nullptr;
  GList* unlocked = nullptr;
  const gint count = secret_service_unlock_sync(svc, objects, cancel, &unlocked, &error);
  g_list_free_full(unlocked, g_object_unref);
  if (error != nullptr) {
    Failure f{std::string(kCall), describe(error)};
    g_error_free(error);
    return f;
  }
  if (count < static_cast<gint>(g_list_length(objects))) {
    const bool refused = t_call && t_call->refused;
    return Failure{std::string(kCall), refused ? std::string(kRefused) : std::string("the keyring stays locked")};
  }
  return std::nullopt;
}

std::optional<Failure> open_service(GCancellable* cancel, SecretService*& svc) {
  GError* error = nullptr;
  svc = service(cancel, &error);
  if (svc != nullptr) return std::nullopt;
  Failure f{"secret_service_open_sync", error ? describe(error) : std::string("no service")};
  if (error) g_error_free(error);
  return f;
}

struct ServiceRef {
  SecretService* svc = nullptr;
  ~ServiceRef() {
    if (svc) g_object_unref(svc);
  }
};

}  // namespace

bool store_silent() { return g_unanswered_at.load() != 0; }

StoreState store_state() {
  {
    auto& u = unlocking();
    std::lock_guard lock(u.mutex);
    if (u.open) return StoreState::UnlockPromptOpen;
    if (u.refused) return StoreState::LeftLocked;
  }
  return store_silent() ? StoreState::Silent : StoreState::Answering;
}

void allow_unlock_prompt() {
  auto& u = unlocking();
  std::lock_guard lock(u.mutex);
  u.refused = false;
}

Result<std::optional<std::string>> store_get(std::string_view name) {
  constexpr std::string_view kCall = "secret_service_search_sync";
  TRY(check_name(kCall, name));
  const std::string target(name);
  std::optional<std::string> found;
  const auto take = [&](SecretItem* item) {
    SecretValue* v = secret_item_get_secret(item);
    if (v == nullptr) return false;
    gsize len = 0;
    const gchar* bytes = secret_value_get(v, &len);
    found = text::decode_lossy(std::string_view(bytes, len));
    secret_value_unref(v);
    return true;
  };
  const auto failure = bounded_call(kCall, [&](GCancellable* cancel) -> std::optional<Failure> {
    ServiceRef s;
    if (auto f = open_service(cancel, s.svc)) return f;
    Items items;
    if (auto f = find(s.svc, target, cancel, items)) return f;
    // An unlocked item's secret came with the search; a locked one is
    // unlocked and then read.
    SecretItem* pending = nullptr;
    for (GList* l = items.list; l != nullptr; l = l->next) {
      if (take(SECRET_ITEM(l->data))) return std::nullopt;
      if (pending == nullptr) pending = SECRET_ITEM(l->data);
    }
    if (pending == nullptr) return std::nullopt;  // no such item
    GList one{pending, nullptr, nullptr};
    if (auto f = unlock(s.svc, &one, cancel)) return f;
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(pending, cancel, &error) || !take(pending)) {
      Failure f{"secret_item_load_secret_sync", error ? describe(error) : std::string("no secret")};
      if (error) g_error_free(error);
      return f;
    }
    return std::nullopt;
  });
  if (failure) return fail(call_failed(*failure));
  return found;
}

Status store_set(std::string_view name, std::string_view value) {
  constexpr std::string_view kCall = "secret_service_store_sync";
  TRY(check_name(kCall, name));
  const std::string target(name);
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  const auto failure = bounded_call(kCall, [&](GCancellable* cancel) -> std::optional<Failure> {
    ServiceRef s;
    if (auto f = open_service(cancel, s.svc)) return f;
    GError* error = nullptr;
    // A locked default collection is unlocked first, in the same way as a
    // read's item.
    SecretCollection* collection =
        secret_collection_for_alias_sync(s.svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &error);
    if (error != nullptr) {
      Failure f{"secret_collection_for_alias_sync", describe(error)};
      g_error_free(error);
      return f;
    }
    if (collection != nullptr) {
      std::optional<Failure> f;
      if (secret_collection_get_locked(collection)) {
        GList one{collection, nullptr, nullptr};
        f = unlock(s.svc, &one, cancel);
      }
      g_object_unref(collection);
      if (f) return f;
    }
    Attributes attrs(target);
    if (!secret_service_store_sync(s.svc, schema(), attrs.table, SECRET_COLLECTION_DEFAULT, target.c_str(), secret,
                                   cancel, &error)) {
      Failure f{std::string(kCall), error ? describe(error) : std::string("not stored")};
      if (error) g_error_free(error);
      return f;
    }
    return std::nullopt;
  });
  secret_value_unref(secret);
  if (failure) return fail(call_failed(*failure));
  return kestro::ok();
}

Status store_delete(std::string_view name) {
  constexpr std::string_view kCall = "secret_item_delete_sync";
  TRY(check_name(kCall, name));
  const std::string target(name);
  const auto failure = bounded_call(kCall, [&](GCancellable* cancel) -> std::optional<Failure> {
    ServiceRef s;
    if (auto f = open_service(cancel, s.svc)) return f;
    Items items;
    if (auto f = find(s.svc, target, cancel, items)) return f;  // none: already gone
    GList* locked = nullptr;
    for (GList* l = items.list; l != nullptr; l = l->next)
      if (secret_item_get_locked(SECRET_ITEM(l->data))) locked = g_list_prepend(locked, l->data);
    std::optional<Failure> f;
    if (locked != nullptr) f = unlock(s.svc, locked, cancel);
    g_list_free(locked);
    if (f) return f;
    for (GList* l = items.list; l != nullptr; l = l->next) {
      GError* error = nullptr;
      if (!secret_item_delete_sync(SECRET_ITEM(l->data), cancel, &error)) {
        Failure d{std::string(kCall), error ? describe(error) : std::string("not deleted")};
        if (error) g_error_free(error);
        return d;
      }
    }
    return std::nullopt;
  });
  if (failure) return fail(call_failed(*failure));
  return kestro::ok();
}

std::chrono::milliseconds detail::set_call_limit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(g_limit_ms.exchange(limit.count()));
}

}  // namespace kestro::credentials::win
