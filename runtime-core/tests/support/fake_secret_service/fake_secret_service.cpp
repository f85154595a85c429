// A Secret Service of the tests' own, on the bus whose address it is given:
// one collection ("login", also under the alias "default"), items kept in
// memory, the plain session only, and unlock prompts that stay open until
// the test answers them. The test drives it through standard input and
// reads on standard output what the program did.
//
//   kestro_fake_secret_service <bus address> [--locked] [--item <target>=<value>]...
//
// Items are made with the attributes the program's schema gives them. As in
// the system's keyring, a locked item hides its schema's name: a search
// that names the schema does not find it.
//
// Standard input, one command a line:
//   unlock    the prompts shown complete, the collection unlocked
//   dismiss   the prompts shown complete dismissed
//   lock      the collection is locked again
//   list      "item <target> <value>" for every item, then "end"
// The service ends when its standard input ends.
//
// Standard output, one event a line:
//   ready                          the service's name is owned
//   prompt <path>                  the program had a prompt shown (one for a
//                                  collection already unlocked completes at once)
//   dismissed-by-client <path>     the program called Dismiss on a prompt
//   completed <path> unlocked|dismissed
//   stored <target>                an item was made or replaced
//   deleted <target>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// kCollectionPath and kAliasPath serve one and the same collection, so every collection signal
// below is sent on both.
constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
constexpr const char* kAliasPath = "/org/freedesktop/secrets/aliases/default";
// The only session path ever handed out; every returned secret names it, whatever session the
// caller passed.
constexpr const char* kSessionPath = "/org/freedesktop/secrets/session/s1";
// Given as xdg:schema to items made from --item arguments.
constexpr const char* kSchemaName = "com.kestro.Credential";

// Parsed once in main. Each object is registered with an interface looked up here, so GIO checks
// incoming calls against these signatures before on_call sees them.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/>
    </method>
    <method name="CreateCollection">
      <arg name="properties" type="a{sv}" direction="in"/><arg name="alias" type="s" direction="in"/>
      <arg name="collection" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="Lock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="locked" type="ao" direction="out"/><arg name="Prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/><arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="out"/>
    </method>
    <method name="SetAlias">
      <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="in"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="Delete"><arg name="prompt" type="o" direction="out"/></method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/><arg name="results" type="ao" direction="out"/>
    </method>
    <method name="CreateItem">
      <arg name="properties" type="a{sv}" direction="in"/><arg name="secret" type="(oayays)" direction="in"/>
      <arg name="replace" type="b" direction="in"/>
      <arg name="item" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="readwrite"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="Delete"><arg name="Prompt" type="o" direction="out"/></method>
    <method name="GetSecret">
      <arg name="session" type="o" direction="in"/><arg name="secret" type="(oayays)" direction="out"/>
    </method>
    <method name="SetSecret"><arg name="secret" type="(oayays)" direction="in"/></method>
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="readwrite"/>
    <property name="Label" type="s" access="readwrite"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg name="window-id" type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg name="dismissed" type="b"/><arg name="result" type="v"/></signal>
  </interface>
</node>
)xml";

// Flushed at once because the test reads each event as it happens, and stdout to a pipe would
// otherwise be held in a buffer.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// One stored item. Its path is fixed when it is made, and registration is the id needed to
// unregister its object when it is deleted.
struct Item {
  std::string path;
  std::map<std::string, std::string> attributes;
  std::string label;
  std::string secret;
  // Replaced by the content type of every CreateItem that stores into the item.
  std::string content_type = "text/plain";
  guint registration = 0;
};

// A pending prompt, kept in Service::prompts under its path; objects are the paths passed to
// Unlock and returned in Completed.
struct Prompt {
  std::string path;
  std::vector<std::string> objects;
  guint registration = 0;
  bool shown = false;  // the program called Prompt on it
};

// Every handler reads and changes this state through the single global g.
struct Service {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  GMainLoop* loop = nullptr;
  // One lock state covers the collection and every item. It is set by --locked, Lock or the lock
  // command, and cleared only when a prompt completes unlocked.
  bool locked = false;
  std::vector<std::unique_ptr<Item>> items;
  std::map<std::string, std::unique_ptr<Prompt>> prompts;
  // Numbers that give each new item or prompt a fresh path suffix; a number is not reused after a
  // deletion.
  int next_item = 1;
  int next_prompt = 1;
  std::string input;  // standard input not yet split into lines
};

Service g;

// Needs g.node, so it may only be called after main has parsed the introspection data.
GDBusInterfaceInfo* interface(const char* name) { return g_dbus_node_info_lookup_interface(g.node, name); }

// Items are reported by their "target" attribute; an item without one is shown as an empty string.
std::string target_of(const Item& item) {
  auto it = item.attributes.find("target");
  return it == item.attributes.end() ? std::string() : it->second;
}

// As the system's keyring does, a locked item shows a generic schema name in
// place of its own (its other attributes still match).
constexpr const char* kLockedSchema = "org.freedesktop.Secret.Generic";

// Every requested pair must be present and equal on the item, so an empty request matches every
// item. While locked, an asked xdg:schema is compared only to kLockedSchema and never to the
// item's own; for example {xdg:schema: kSchemaName, target: x} fails at its first pair.
bool matches(const Item& item, GVariant* attributes) {
  GVariantIter iter;
  const char* key = nullptr;
  const char* value = nullptr;
  g_variant_iter_init(&iter, attributes);
  while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) {
    if (g.locked && std::strcmp(key, "xdg:schema") == 0) {
      if (std::strcmp(value, kLockedSchema) != 0) return false;
      continue;
    }
    auto it = item.attributes.find(key);
    if (it == item.attributes.end() || it->second != value) return false;
  }
  return true;
}

// The builder's result is a floating reference, so it can be placed straight into g_variant_new or
// returned as a property value.
GVariant* paths(const std::vector<std::string>& list) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
  for (const auto& p : list) g_variant_builder_add(&b, "o", p.c_str());
  return g_variant_builder_end(&b);
}

std::vector<std::string> item_paths() {
  std::vector<std::string> out;
  for (const auto& i : g.items) out.push_back(i->path);
  return out;
}

// Linear search by object path. Null means no such item, which callers answer with NoSuchObject or
// by skipping the path.
Item* item_at(const char* path) {
  for (auto& i : g.items)
    if (i->path == path) return i.get();
  return nullptr;
}

// The plain-session secret: empty parameters, a copy of the stored bytes as the value, and the
// item's content type.
GVariant* secret_of(const Item& item) {
  return g_variant_new("(o@ay@ays)", kSessionPath, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, item.secret.data(), item.secret.size(), 1),
                       item.content_type.c_str());
}

// Announces one changed property, with an empty invalidated list; every change of Items or Locked
// goes through here.
void properties_changed(const std::string& path, const char* iface, const char* name, GVariant* value) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", name, value);
  g_dbus_connection_emit_signal(g.bus, nullptr, path.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", iface, &changed, nullptr), nullptr);
}

// Does nothing when the state is unchanged, so a repeated lock sends no signals. Otherwise Locked
// is announced on both collection paths and on every item.
void set_locked(bool locked) {
  if (g.locked == locked) return;
  g.locked = locked;
  for (const char* path : {kCollectionPath, kAliasPath})
    properties_changed(path, "org.freedesktop.Secret.Collection", "Locked", g_variant_new_boolean(locked));
  for (const auto& i : g.items)
    properties_changed(i->path, "org.freedesktop.Secret.Item", "Locked", g_variant_new_boolean(locked));
}

// Declared early because register_item and open_prompt build vtables before the handlers are
// defined.
GDBusInterfaceVTable vtable();

void register_item(Item& item) {
  // Static because GIO keeps the vtable's address for as long as the object stays registered.
  static GDBusInterfaceVTable v = vtable();
  item.registration = g_dbus_connection_register_object(g.bus, item.path.c_str(), interface("org.freedesktop.Secret.Item"),
                                                        &v, nullptr, nullptr, nullptr);
}

// The returned reference points to the heap object held by the unique_ptr, so it stays valid when
// the vector grows.
Item& add_item(std::map<std::string, std::string> attributes, std::string label, std::string secret) {
  auto item = std::make_unique<Item>();
  item->path = std::string(kCollectionPath) + "/" + std::to_string(g.next_item++);
  item->attributes = std::move(attributes);
  item->label = std::move(label);
  item->secret = std::move(secret);
  register_item(*item);
  g.items.push_back(std::move(item));
  for (const char* path : {kCollectionPath, kAliasPath})
    properties_changed(path, "org.freedesktop.Secret.Collection", "Items", paths(item_paths()));
  return *g.items.back();
}

// The event is written first because target_of still needs the item; after erase_if the pointer no
// longer points to a live item.
void remove_item(Item* item) {
  say("deleted " + target_of(*item));
  g_dbus_connection_unregister_object(g.bus, item->registration);
  std::erase_if(g.items, [&](const auto& i) { return i.get() == item; });
  for (const char* path : {kCollectionPath, kAliasPath})
    properties_changed(path, "org.freedesktop.Secret.Collection", "Items", paths(item_paths()));
}

// The prompt stays open until complete() removes it; no prompt event is written until the program
// calls Prompt on it.
std::string open_prompt(std::vector<std::string> objects) {
  static GDBusInterfaceVTable v = vtable();
  auto prompt = std::make_unique<Prompt>();
  prompt->path = "/org/freedesktop/secrets/prompt/p" + std::to_string(g.next_prompt++);
  prompt->objects = std::move(objects);
  prompt->registration = g_dbus_connection_register_object(
      g.bus, prompt->path.c_str(), interface("org.freedesktop.Secret.Prompt"), &v, nullptr, nullptr, nullptr);
  std::string path = prompt->path;
  g.prompts.emplace(path, std::move(prompt));
  return path;
}

// An unknown or finished path is ignored. The prompt leaves the map before anything is sent, so a
// later Dismiss or command on the same path does nothing.
void complete(const std::string& path, bool dismissed) {
  auto it = g.prompts.find(path);
  if (it == g.prompts.end()) return;
  std::unique_ptr<Prompt> prompt = std::move(it->second);
  g.prompts.erase(it);
  // Unlocked before Completed is sent, so a client reacting to the signal already reads Locked as
  // false.
  if (!dismissed) set_locked(false);
  // As the system's keyring answers: the objects unlocked, none when dismissed.
  GVariant* result = paths(dismissed ? std::vector<std::string>{} : prompt->objects);
  g_dbus_connection_emit_signal(g.bus, nullptr, path.c_str(), "org.freedesktop.Secret.Prompt", "Completed",
                                g_variant_new("(bv)", dismissed, result), nullptr);
  // The registration is still at hand because the prompt was moved out of the map, not destroyed.
  g_dbus_connection_unregister_object(g.bus, prompt->registration);
  say("completed " + path + (dismissed ? " dismissed" : " unlocked"));
}

void is_locked(GDBusMethodInvocation* inv) {
  g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.Secret.Error.IsLocked", "the collection is locked");
}

void service_call(const char* method, GVariant* params, GDBusMethodInvocation* inv) {
  // The input argument is ignored. Any algorithm but plain fails with NotSupported, and plain
  // always gets an empty string as output and the one session path.
  if (std::strcmp(method, "OpenSession") == 0) {
    const char* algorithm = nullptr;
    GVariant* input = nullptr;
    // &s borrows the string from params, while v gives a new reference, hence the unref.
    g_variant_get(params, "(&sv)", &algorithm, &input);
    g_variant_unref(input);
    if (std::strcmp(algorithm, "plain") != 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NotSupported", "plain only");
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(vo)", g_variant_new_string(""), kSessionPath));
  } else if (std::strcmp(method, "SearchItems") == 0) {
    // The matches go all in the unlocked list while unlocked and all in the locked list while
    // locked, because one lock state covers every item.
    GVariant* attributes = g_variant_get_child_value(params, 0);
    std::vector<std::string> found;
    for (const auto& i : g.items)
      if (matches(*i, attributes)) found.push_back(i->path);
    g_variant_unref(attributes);
    const std::vector<std::string> none;
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(@ao@ao)", paths(g.locked ? none : found), paths(g.locked ? found : none)));
  } else if (std::strcmp(method, "Unlock") == 0) {
    std::vector<std::string> objects;
    GVariantIter* iter = nullptr;
    const char* p = nullptr;
    g_variant_get(params, "(ao)", &iter);
    while (g_variant_iter_next(iter, "&o", &p)) objects.emplace_back(p);
    g_variant_iter_free(iter);
    // Already unlocked: each object asked for comes back as unlocked, with "/" for no prompt.
    if (!g.locked) {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ao@o)", paths(objects), g_variant_new_object_path("/")));
      return;
    }
    // Each object is named by its target when it is a known item and by its raw path otherwise,
    // e.g. "unlock-asked alpha /org/freedesktop/secrets/collection/login".
    std::string asked = "unlock-asked";
    for (const auto& o : objects) {
      const Item* item = item_at(o.c_str());
      asked += " " + (item ? target_of(*item) : o);
    }
    const std::string prompt = open_prompt(objects);
    // Told apart from the window itself: a caller may be kept from showing
    // its window while another one is open.
    say(asked);
    // While locked nothing is unlocked at once; the caller must call Prompt on the returned path.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@ao@o)", paths({}), g_variant_new_object_path(prompt.c_str())));
  } else if (std::strcmp(method, "Lock") == 0) {
    GVariant* objects = g_variant_get_child_value(params, 0);
    // Everything is locked whatever objects are named, and those objects are echoed back as
    // locked.
    set_locked(true);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@ao@o)", objects, g_variant_new_object_path("/")));
  } else if (std::strcmp(method, "GetSecrets") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{o(oayays)}"));
    GVariantIter* iter = nullptr;
    const char* p = nullptr;
    const char* session = nullptr;
    g_variant_get(params, "(ao&o)", &iter, &session);
    while (g_variant_iter_next(iter, "&o", &p)) {
      const Item* item = item_at(p);
      // Unknown paths, and every path while locked, are left out of the result rather than failing
      // the call.
      if (item != nullptr && !g.locked) g_variant_builder_add(&b, "{o@(oayays)}", p, secret_of(*item));
    }
    g_variant_iter_free(iter);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&b)));
  } else if (std::strcmp(method, "ReadAlias") == 0) {
    const char* name = nullptr;
    g_variant_get(params, "(&s)", &name);
    // Only the alias "default" resolves, to the login collection; any other name gets "/".
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(@o)", g_variant_new_object_path(std::strcmp(name, "default") == 0 ? kCollectionPath : "/")));
  } else if (std::strcmp(method, "SetAlias") == 0) {
    // SetAlias is accepted and changes nothing; CreateCollection returns the one existing
    // collection with no prompt.
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (std::strcmp(method, "CreateCollection") == 0) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@o@o)", g_variant_new_object_path(kCollectionPath),
                                                             g_variant_new_object_path("/")));
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

void collection_call(const char* method, GVariant* params, GDBusMethodInvocation* inv) {
  // Unlike the service search, this returns the matches without regard to the lock state.
  if (std::strcmp(method, "SearchItems") == 0) {
    GVariant* attributes = g_variant_get_child_value(params, 0);
    std::vector<std::string> found;
    for (const auto& i : g.items)
      if (matches(*i, attributes)) found.push_back(i->path);
    g_variant_unref(attributes);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@ao)", paths(found)));
  } else if (std::strcmp(method, "CreateItem") == 0) {
    // A locked collection refuses to store anything and replies with IsLocked.
    if (g.locked) return is_locked(inv);
    GVariant* properties = nullptr;
    GVariant* secret = nullptr;
    gboolean replace = FALSE;
    // The @ formats give new references to properties and secret, which are released at the end of
    // this branch.
    g_variant_get(params, "(@a{sv}@(oayays)b)", &properties, &secret, &replace);
    std::map<std::string, std::string> attributes;
    std::string label;
    // Attributes and label are both optional; a missing one leaves an empty map or an empty label.
    if (GVariant* a = g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"))) {
      GVariantIter iter;
      const char* k = nullptr;
      const char* v = nullptr;
      g_variant_iter_init(&iter, a);
      while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) attributes[k] = v;
      g_variant_unref(a);
    }
    if (GVariant* l = g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Label", G_VARIANT_TYPE_STRING)) {
      label = g_variant_get_string(l, nullptr);
      g_variant_unref(l);
    }
    // Child 2 holds the value bytes and child 3 the content type; the parameters in child 1 are
    // not read.
    GVariant* value = g_variant_get_child_value(secret, 2);
    gsize n = 0;
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &n, 1));
    std::string text(bytes, n);
    const char* content_type = nullptr;
    g_variant_get_child(secret, 3, "&s", &content_type);
    Item* item = nullptr;
    // With replace, an item whose attributes equal the new ones exactly is updated in place and
    // keeps its path; if several match, the last one in the list wins. Otherwise a new item is
    // added, even beside an equal one.
    if (replace)
      for (auto& i : g.items)
        if (i->attributes == attributes) item = i.get();
    if (item != nullptr) {
      item->secret = text;
      item->label = label;
    } else {
      item = &add_item(attributes, label, text);
    }
    // Applied to both an updated and a new item, and copied from the borrowed string before secret
    // is released.
    item->content_type = content_type;
    say("stored " + target_of(*item));
    g_variant_unref(value);
    g_variant_unref(secret);
    g_variant_unref(properties);
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(@o@o)", g_variant_new_object_path(item->path.c_str()), g_variant_new_object_path("/")));
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

// The item is looked up before the lock is checked, so an unknown path gets NoSuchObject even
// while locked.
void item_call(const char* path, const char* method, GVariant*, GDBusMethodInvocation* inv) {
  Item* item = item_at(path);
  if (item == nullptr) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.Secret.Error.NoSuchObject", path);
    return;
  }
  if (g.locked) return is_locked(inv);
  if (std::strcmp(method, "Delete") == 0) {
    // Deletion takes effect at once, with no prompt.
    remove_item(item);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@o)", g_variant_new_object_path("/")));
  } else if (std::strcmp(method, "GetSecret") == 0) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@(oayays))", secret_of(*item)));
  } else {
    // Any other item method gets NotSupported.
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NotSupported", method);
  }
}

void prompt_call(const char* path, const char* method, GDBusMethodInvocation* inv) {
  if (std::strcmp(method, "Prompt") == 0) {
    // The reply goes out before any completion, so the caller's Prompt call returns before
    // Completed can arrive.
    g_dbus_method_invocation_return_value(inv, nullptr);
    // Unlocked meanwhile (through another window): nothing to ask.
    if (!g.locked) return complete(path, false);
    // Only prompts marked shown are answered by the unlock and dismiss commands; a prompt never
    // shown stays open.
    if (auto it = g.prompts.find(path); it != g.prompts.end()) it->second->shown = true;
    say(std::string("prompt ") + path);
  } else if (std::strcmp(method, "Dismiss") == 0) {
    // Completes as dismissed whether or not the prompt was shown, and the collection stays locked.
    say(std::string("dismissed-by-client ") + path);
    g_dbus_method_invocation_return_value(inv, nullptr);
    complete(path, true);
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

// One dispatcher serves every registered object. Calls are routed by interface name, and anything
// else is taken as a Prompt call, the only other interface registered.
void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (std::strcmp(iface, "org.freedesktop.Secret.Service") == 0) return service_call(method, params, inv);
  if (std::strcmp(iface, "org.freedesktop.Secret.Collection") == 0) return collection_call(method, params, inv);
  if (std::strcmp(iface, "org.freedesktop.Secret.Item") == 0) return item_call(path, method, params, inv);
  prompt_call(path, method, inv);
}

// The Service's only property is Collections, so any name there gives the one collection. On
// collections and items, Created and Modified read as 0.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* name, GError**,
                 gpointer) {
  if (std::strcmp(iface, "org.freedesktop.Secret.Service") == 0)
    return paths({kCollectionPath});
  if (std::strcmp(iface, "org.freedesktop.Secret.Collection") == 0) {
    if (std::strcmp(name, "Items") == 0) return paths(item_paths());
    if (std::strcmp(name, "Label") == 0) return g_variant_new_string("Login");
    if (std::strcmp(name, "Locked") == 0) return g_variant_new_boolean(g.locked);
    return g_variant_new_uint64(0);
  }
  const Item* item = item_at(path);
  // A path with no item yields no value.
  if (item == nullptr) return nullptr;
  if (std::strcmp(name, "Locked") == 0) return g_variant_new_boolean(g.locked);
  if (std::strcmp(name, "Label") == 0) return g_variant_new_string(item->label.c_str());
  if (std::strcmp(name, "Attributes") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [k, v] : item->attributes) {
      // While locked, the item's own xdg:schema is swapped for kLockedSchema, so reading
      // Attributes agrees with what a search matches against.
      if (g.locked && k == "xdg:schema") continue;
      g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
    }
    if (g.locked) g_variant_builder_add(&b, "{ss}", "xdg:schema", kLockedSchema);
    return g_variant_builder_end(&b);
  }
  return g_variant_new_uint64(0);
}

// Handles method calls and property reads only.
GDBusInterfaceVTable vtable() {
  GDBusInterfaceVTable v{};
  v.method_call = on_call;
  v.get_property = on_get;
  return v;
}

// Prompt paths are gathered first because complete() erases from g.prompts, which would break a
// loop over the map itself. Lines that are not a known command are ignored.
void command(const std::string& line) {
  if (line == "unlock" || line == "dismiss") {
    std::vector<std::string> open;
    for (const auto& [path, prompt] : g.prompts)
      if (prompt->shown) open.push_back(path);
    for (const auto& path : open) complete(path, line == "dismiss");
  } else if (line == "lock") {
    set_locked(true);
  } else if (line == "list") {
    for (const auto& i : g.items) say("item " + target_of(*i) + " " + i->secret);
    say("end");
  }
}

gboolean on_input(GIOChannel*, GIOCondition, gpointer) {
  char buf[512];
  // A partial line stays in g.input until a later read brings its newline.
  const ssize_t n = read(0, buf, sizeof buf);  // once: what is there now
  if (n > 0) g.input.append(buf, static_cast<std::size_t>(n));
  for (std::size_t end; (end = g.input.find('\n')) != std::string::npos;) {
    command(g.input.substr(0, end));
    g.input.erase(0, end + 1);
  }
  // End of input or a read error stops the loop, but only after the complete lines read with it
  // have been run.
  if (n <= 0) {
    g_main_loop_quit(g.loop);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 for bad usage and 1 for any later setup failure.
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <bus address> [--locked] [--item <target>=<value>]...\n", argv[0]);
    return 2;
  }
  GError* error = nullptr;
  // The given address is opened as a message bus connection, so the name request below goes to
  // that bus.
  g.bus = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (g.bus == nullptr) {
    std::fprintf(stderr, "fake secret service: %s\n", error->message);
    return 1;
  }
  g.node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (g.node == nullptr) {
    std::fprintf(stderr, "fake secret service: %s\n", error->message);
    return 1;
  }
  // One static vtable serves the service object and both collection paths, so calls on either
  // collection path reach the same state.
  static GDBusInterfaceVTable v = vtable();
  g_dbus_connection_register_object(g.bus, kServicePath, interface("org.freedesktop.Secret.Service"), &v, nullptr,
                                    nullptr, nullptr);
  for (const char* path : {kCollectionPath, kAliasPath})
    g_dbus_connection_register_object(g.bus, path, interface("org.freedesktop.Secret.Collection"), &v, nullptr,
                                      nullptr, nullptr);
  // Flags may come in any order, and items are made in argument order, so the first --item gets
  // the path ending in /1. "a=b" stores target a with secret b, "abc" stores target abc with an
  // empty secret, and a trailing --item with no value is skipped.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--locked") {
      // Set directly, without signals, before the name is owned.
      g.locked = true;
    } else if (arg == "--item" && i + 1 < argc) {
      const std::string item = argv[++i];
      const auto eq = item.find('=');
      const std::string target = item.substr(0, eq);
      add_item({{"target", target}, {"xdg:schema", kSchemaName}}, target,
               eq == std::string::npos ? std::string() : item.substr(eq + 1));
    }
  }
  // The name is requested only after every object and starting item is registered, so a client
  // that finds the name finds them all.
  GVariant* reply = g_dbus_connection_call_sync(g.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kName, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 outcome = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
  }
  // Any outcome but 1, including the 0 left by a failed call, ends the process with status 1.
  if (outcome != 1) {
    std::fprintf(stderr, "fake secret service: the name %s is not ours\n", kName);
    return 1;
  }
  g.loop = g_main_loop_new(nullptr, FALSE);
  // Standard input is watched on the default main context, so commands run between bus calls on
  // the same loop.
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  // Written only once the name is owned and the input watch is in place.
  say("ready");
  g_main_loop_run(g.loop);
  return 0;
}
