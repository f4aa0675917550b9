/*
 * Runs one Lua script under caps on memory, instructions and time, and passes it events and timer
 * calls. Sandbox::load creates the state, lets setup build a reduced set of globals plus the bot
 * table, and then runs the script, which registers its functions through bot.on, bot.every and
 * bot.after. Later, dispatch and run_timers place their input in the shared Impl and enter Lua
 * through protected_call, which renews the budget. The C functions find that Impl through the
 * state's extra space. Script errors gather in Impl during a call and reach the host log once Lua
 * has returned.
 */
#include "bot/lua/sandbox.hpp"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Lua reports errors by longjmp. Every C function below therefore keeps C++ objects with
// destructors in inner scopes or helpers that have ended before anything can raise a Lua error,
// and never lets a C++ exception reach Lua's frames.

namespace bot::lua {

namespace {

// Instructions between two hook calls, and so the precision of the instruction budget. With a
// limit of 10000 the tenth call counts 10000 and passes; the eleventh counts 11000 and ends the
// script.
constexpr int kHookEvery = 1000;

// Byte count kept by the allocator. It adds up the sizes Lua asks for, without the heap's own
// overhead.
struct Memory {
    std::size_t used = 0;
    std::size_t cap = 0;
};

// Lua's single entry for allocating, resizing and freeing. A null result for a growing block makes
// Lua collect garbage and try again before it raises a memory error, so hitting the cap is not
// fatal at once.
void* allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
    auto* m = static_cast<Memory*>(ud);
    // For a new block Lua passes a type tag in osize instead of a size, so it must not be
    // subtracted from the count.
    std::size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        std::free(ptr);
        m->used -= old;
        return nullptr;
    }
    // Shrinking is let through even at the cap. With used 900 and cap 1000, growing a block from
    // 100 to 250 bytes would give 1050 and is refused; the old block and the count stay as they
    // were.
    if (nsize > old && m->used - old + nsize > m->cap) return nullptr;
    void* p = std::realloc(ptr, nsize);
    if (!p) return nullptr;
    m->used = m->used - old + nsize;
    return p;
}

}  // namespace

// One pending bot.every or bot.after call. The registry reference in ref keeps the Lua function
// from being collected until it is released with luaL_unref.
struct Timer {
    int id;
    Sandbox::clock::time_point due;
    Sandbox::clock::duration interval;  // zero: runs once
    int ref;
};

// State shared by the C functions of one script. The Lua state holds raw pointers to this object
// and to its memory member, so it must stay at one address for as long as L is open; load
// therefore creates it on the heap.
struct Sandbox::Impl {
    Host& host;
    Limits limits;
    Memory memory;
    lua_State* L = nullptr;
    int handlers_ref = LUA_NOREF;  // table: event name -> array of functions
    int bot_ref = LUA_NOREF;
    std::string nick;
    std::vector<Timer> timers;
    int next_timer_id = 1;

    // Budget of the call that runs now.
    std::uint64_t executed = 0;
    clock::time_point deadline;
    const char* aborting = nullptr;  // why the running call must end; survives pcall

    // Results collected inside protected calls, reported afterwards.
    std::vector<std::string> errors;
    // Set only while dispatch runs; it points to the caller's event and owns nothing.
    const Event* event = nullptr;
    std::vector<int> due_refs;
    // The views refer to the string literals in bot_on, so they stay valid without a copy.
    std::vector<std::string_view> handled;  // event names with at least one handler

    Impl(Host& h, Limits l) : host(h), limits(l) { memory.cap = l.memory_bytes; }
    ~Impl() {
        // Closing the state frees its blocks through allocate, which still needs memory; members
        // are destroyed only after this body.
        if (L) lua_close(L);
    }
};

namespace {

Sandbox::Impl& impl_of(lua_State* L) { return **static_cast<Sandbox::Impl**>(lua_getextraspace(L)); }

// Count hook that enforces the budget. Once aborting is set, each further hook call raises the
// error again, so a script that catches it gets no more than another kHookEvery instructions.
void hook(lua_State* L, lua_Debug*) {
    auto& s = impl_of(L);
    if (!s.aborting) {
        s.executed += kHookEvery;
        if (s.executed > s.limits.instructions)
            s.aborting = "instruction budget exceeded";
        else if (std::chrono::steady_clock::now() > s.deadline)
            s.aborting = "time limit exceeded";
    }
    if (s.aborting) luaL_error(L, "%s", s.aborting);
}

void start_budget(Sandbox::Impl& s) {
    s.executed = 0;
    s.aborting = nullptr;
    s.deadline = std::chrono::steady_clock::now() + s.limits.deadline;
}

// The text of the error on top of the stack, without running any Lua code.
std::string error_text(lua_State* L, int status, const Sandbox::Impl& s, std::size_t max) {
    // The abort reason comes first, because the object on the stack may be something else by now,
    // such as a value made by an xpcall handler.
    if (s.aborting) return s.aborting;
    if (status == LUA_ERRMEM)
        return "memory limit exceeded (" + std::to_string(s.limits.memory_bytes / 1024) + " KiB)";
    std::string text;
    // Other types are only named. Turning a table into text could call its __tostring, which is
    // script code running outside the budgeted call.
    if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
        std::size_t n = 0;
        const char* p = lua_tolstring(L, -1, &n);  // a number becomes a string here; may not fail after the check
        text.assign(p, std::min(n, max));
    } else {
        text = std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
    }
    return text;
}

// Pushes the message of a failed host call; false when there was one.
template <typename F>
bool forward(lua_State* L, const char* what, F&& call) {
    // A plain array rather than a std::string, since lua_pushstring below can itself raise a
    // memory error and jump past destructors. Longer messages are cut to 299 characters.
    char message[300];
    bool ok = true;
    try {
        // The result object r ends with the try block, before Lua is touched again.
        auto r = call(impl_of(L).host);
        if (!r) {
            std::snprintf(message, sizeof message, "%s: %s", what, r.error().c_str());
            ok = false;
        }
    } catch (...) {
        std::snprintf(message, sizeof message, "%s: internal error", what);
        ok = false;
    }
    if (!ok) lua_pushstring(L, message);
    return ok;
}

// Raises the message that `forward` pushed, with the script position in front like luaL_error.
int raise_pushed(lua_State* L) {
    // The stack goes from message to message, position, then position, message, and the two are
    // joined, giving for example "script:12: bot.join: invalid channel name".
    luaL_where(L, 1);
    lua_insert(L, -2);
    lua_concat(L, 2);
    return lua_error(L);
}

std::string_view cut(const char* p, std::size_t n, std::size_t max) { return {p, std::min(n, max)}; }

int bot_say(lua_State* L) {
    std::size_t tn = 0, xn = 0;
    const char* t = luaL_checklstring(L, 1, &tn);
    const char* x = luaL_checklstring(L, 2, &xn);
    // Caps what one call hands to the host, in bytes: with max_text_bytes at 500, a longer text is
    // cut to its first 2000 bytes without an error.
    std::size_t max = impl_of(L).limits.max_text_bytes * 4;
    if (!forward(L, "bot.say", [&](Host& h) { return h.say({t, tn}, cut(x, xn, max)); })) return raise_pushed(L);
    return 0;
}

int bot_notice(lua_State* L) {
    std::size_t tn = 0, xn = 0;
    const char* t = luaL_checklstring(L, 1, &tn);
    const char* x = luaL_checklstring(L, 2, &xn);
    std::size_t max = impl_of(L).limits.max_text_bytes * 4;
    if (!forward(L, "bot.notice", [&](Host& h) { return h.notice({t, tn}, cut(x, xn, max)); })) return raise_pushed(L);
    return 0;
}

int bot_join(lua_State* L) {
    std::size_t n = 0;
    const char* c = luaL_checklstring(L, 1, &n);
    if (!forward(L, "bot.join", [&](Host& h) { return h.join({c, n}); })) return raise_pushed(L);
    return 0;
}

int bot_part(lua_State* L) {
    std::size_t n = 0;
    const char* c = luaL_checklstring(L, 1, &n);
    if (!forward(L, "bot.part", [&](Host& h) { return h.part({c, n}); })) return raise_pushed(L);
    return 0;
}

int bot_log(lua_State* L) {
    static const char* const levels[] = {"debug", "info", "warn", "error", nullptr};
    // With no default given, a missing level is an argument error just like an unknown one.
    int level = luaL_checkoption(L, 1, nullptr, levels);
    std::size_t n = 0;
    // This may run a __tostring metamethod and raise, so it comes before the try block and leaves
    // the text on the stack, where it stays valid for the log call.
    const char* text = luaL_tolstring(L, 2, &n);
    auto& s = impl_of(L);
    try {
        s.host.log(levels[level], cut(text, n, s.limits.max_log_bytes));
    } catch (...) {
    }
    return 0;
}

// Joins its arguments with tabs into one info entry, so print(1, nil, "a") logs the three values
// on a single line.
int base_print(lua_State* L) {
    int n = lua_gettop(L);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (int i = 1; i <= n; ++i) {
        if (i > 1) luaL_addchar(&b, '\t');
        luaL_tolstring(L, i, nullptr);
        luaL_addvalue(&b);
    }
    luaL_pushresult(&b);
    std::size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);
    auto& s = impl_of(L);
    try {
        s.host.log("info", cut(text, len, s.limits.max_log_bytes));
    } catch (...) {
    }
    return 0;
}

int bot_on(lua_State* L) {
    static const char* const events[] = {"connect", "message", "join", "part", "notice", nullptr};
    int which = luaL_checkoption(L, 1, nullptr, events);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    auto& s = impl_of(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, s.handlers_ref);
    // The first handler for an event creates its array. The table is pushed twice because
    // lua_setfield consumes one copy, and the other must stay on top for the append.
    if (lua_getfield(L, -1, events[which]) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, -3, events[which]);
    }
    auto count = lua_rawlen(L, -1);
    // The length before the append is compared, so with a limit of 10 the tenth handler is
    // accepted and the eleventh raises.
    if (count >= s.limits.max_handlers)
        return luaL_error(L, "bot.on: at most %d handlers per event", static_cast<int>(s.limits.max_handlers));
    lua_pushvalue(L, 2);
    lua_rawseti(L, -2, static_cast<lua_Integer>(count + 1));
    bool noted = true;
    try {
        // Lets has_handlers answer without entering Lua. A second handler for the same event adds
        // no second name.
        if (std::find(s.handled.begin(), s.handled.end(), events[which]) == s.handled.end())
            s.handled.push_back(events[which]);
    } catch (...) {
        noted = false;
    }
    if (!noted) return luaL_error(L, "bot.on: out of memory");
    return 0;
}

// Shared body of bot.every and bot.after; returns the timer's id to the script. A zero interval in
// the stored Timer marks a single run.
int add_timer(lua_State* L, bool repeat) {
    const char* what = repeat ? "bot.every" : "bot.after";
    lua_Number seconds = luaL_checknumber(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    auto& s = impl_of(L);
    double min = std::chrono::duration<double>(s.limits.min_timer_interval).count();
    // Written as a negated comparison so that NaN, which fails every comparison, is refused too.
    // The upper bound keeps the conversion below in range: 1e7 seconds are 1e16 ns, well within 64
    // bits.
    if (!(seconds >= min) || seconds > 1e7) return luaL_error(L, "%s: seconds must be from %f to 1e7", what, min);
    if (s.timers.size() >= s.limits.max_timers)
        return luaL_error(L, "%s: at most %d timers at once", what, static_cast<int>(s.limits.max_timers));
    lua_pushvalue(L, 2);
    int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    auto interval = std::chrono::duration_cast<Sandbox::clock::duration>(std::chrono::duration<double>(seconds));
    int id = s.next_timer_id++;
    bool added = true;
    try {
        s.timers.push_back({id, Sandbox::clock::now() + interval, repeat ? interval : Sandbox::clock::duration::zero(), ref});
    } catch (...) {
        added = false;
    }
    if (!added) {
        // Without this the registry would keep a function that no timer refers to.
        luaL_unref(L, LUA_REGISTRYINDEX, ref);
        return luaL_error(L, "%s: out of memory", what);
    }
    lua_pushinteger(L, id);
    return 1;
}

int bot_every(lua_State* L) { return add_timer(L, true); }
int bot_after(lua_State* L) { return add_timer(L, false); }

// load(chunk [, chunkname [, mode [, env]]]): text only, and never the globals by default.
int safe_load(lua_State* L) {
    std::size_t n = 0;
    // Standard load also takes a function that delivers pieces; here only a string passes. Wrong
    // arguments raise, while a syntax error returns nil and the message, as scripts expect from
    // load.
    if (lua_type(L, 1) != LUA_TSTRING) return luaL_error(L, "load: only text chunks are allowed");
    const char* chunk = lua_tolstring(L, 1, &n);
    const char* name = luaL_optstring(L, 2, "=(load)");
    if (lua_type(L, 4) != LUA_TTABLE) return luaL_error(L, "load: an environment table is required");
    if (luaL_loadbufferx(L, chunk, n, name, "t") != LUA_OK) {
        lua_pushnil(L);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushvalue(L, 4);
    // The first upvalue of a loaded chunk is _ENV, so this sets the table its global names resolve
    // in. On failure lua_setupvalue leaves the value on the stack and it has to be popped.
    if (!lua_setupvalue(L, -2, 1)) lua_pop(L, 1);
    return 1;
}

// pcall/xpcall that cannot swallow the end of a budget: once the call must end, the error
// goes on up to the runtime.
int safe_pcall(lua_State* L) {
    luaL_checkany(L, 1);
    // The function and its arguments are replaced by the results or by one error object; the
    // boolean then goes in front of them.
    int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
    if (impl_of(L).aborting) return lua_error(L);
    lua_pushboolean(L, status == LUA_OK);
    lua_insert(L, 1);
    return lua_gettop(L);
}

int safe_xpcall(lua_State* L) {
    int n = lua_gettop(L);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    // For xpcall(f, h, a) the stack goes from f, h, a to h, f, a, since lua_pcall wants the
    // handler below the function. With n = 3 that leaves one argument, and the handler's slot
    // later takes the boolean.
    lua_pushvalue(L, 1);  // f
    lua_copy(L, 2, 1);    // handler to 1
    lua_replace(L, 2);    // f to 2
    int status = lua_pcall(L, n - 2, LUA_MULTRET, 1);
    if (impl_of(L).aborting) return lua_error(L);
    lua_pushboolean(L, status == LUA_OK);
    lua_replace(L, 1);
    return lua_gettop(L);
}

// Builds the environment; run in protected mode so that a tiny memory cap fails cleanly.
int setup(lua_State* L) {
    auto& s = impl_of(L);
    luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
    luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
    luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
    luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
    luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 1);
    luaL_requiref(L, LUA_OSLIBNAME, luaopen_os, 0);  // not global: only three of its functions are
    lua_pop(L, 6);

    lua_pushglobaltable(L);
    for (const char* name : {"dofile", "loadfile", "collectgarbage", "require"}) {
        lua_pushnil(L);
        lua_setfield(L, -2, name);
    }
    // Must come after the base library is opened, which installs the standard functions under
    // these same names.
    const luaL_Reg replaced[] = {{"load", safe_load}, {"pcall", safe_pcall}, {"xpcall", safe_xpcall},
                                 {"print", base_print}, {nullptr, nullptr}};
    luaL_setfuncs(L, replaced, 0);

    // Binary chunks are refused on loading, and without string.dump the script cannot produce them
    // either.
    lua_getfield(L, -1, LUA_STRLIBNAME);
    lua_pushnil(L);
    lua_setfield(L, -2, "dump");
    lua_pop(L, 1);

    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    lua_getfield(L, -1, LUA_OSLIBNAME);  // the full os table, kept out of reach
    lua_createtable(L, 0, 3);
    for (const char* name : {"time", "date", "clock"}) {
        lua_getfield(L, -2, name);
        lua_setfield(L, -2, name);
    }
    lua_setfield(L, -4, LUA_OSLIBNAME);  // globals.os = the small table
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_setfield(L, -2, LUA_OSLIBNAME);  // and not reachable through the loaded table either
    lua_pop(L, 1);

    const luaL_Reg bot[] = {{"on", bot_on},       {"say", bot_say},     {"notice", bot_notice},
                            {"join", bot_join},   {"part", bot_part},   {"log", bot_log},
                            {"every", bot_every}, {"after", bot_after}, {nullptr, nullptr}};
    luaL_newlib(L, bot);
    lua_pushstring(L, s.nick.c_str());
    lua_setfield(L, -2, "nick");
    lua_pushvalue(L, -1);
    // The registry reference lets dispatch_protected update bot.nick even if the script has
    // assigned something else to the global name bot.
    s.bot_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_setfield(L, -2, "bot");
    lua_pop(L, 1);  // globals

    lua_newtable(L);
    s.handlers_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

// Sets a string field on the table at the top of the stack, cut to max bytes.
void set_field(lua_State* L, const char* key, std::string_view value, std::size_t max) {
    lua_pushlstring(L, value.data(), std::min(value.size(), max));
    lua_setfield(L, -2, key);
}

// Runs the handlers of impl.event, each in its own protected call; their errors are collected.
int dispatch_protected(lua_State* L) {
    auto& s = impl_of(L);
    const Event& e = *s.event;
    std::size_t max = s.limits.max_text_bytes;

    lua_rawgeti(L, LUA_REGISTRYINDEX, s.bot_ref);
    lua_pushstring(L, s.nick.c_str());
    lua_setfield(L, -2, "nick");
    lua_pop(L, 1);

    lua_rawgeti(L, LUA_REGISTRYINDEX, s.handlers_ref);
    lua_pushlstring(L, e.type.data(), e.type.size());
    // No array for this type means that no handler was registered, which is not an error.
    if (lua_rawget(L, -2) != LUA_TTABLE) return 0;
    int handlers = lua_gettop(L);

    // One table serves all handlers of the event, so a field changed by one is seen by the next.
    lua_createtable(L, 0, 6);
    set_field(L, "nick", e.nick, max);
    set_field(L, "target", e.target, max);
    // The field is left out rather than set to an empty string, so scripts can test event.channel
    // for nil.
    if (!e.channel.empty()) set_field(L, "channel", e.channel, max);
    set_field(L, "text", e.text, max);
    set_field(L, "time", e.time, 64);
    lua_createtable(L, 0, static_cast<int>(e.tags.size()));
    for (const auto& [k, v] : e.tags) set_field(L, k.c_str(), v, max);
    lua_setfield(L, -2, "tags");
    int event = lua_gettop(L);

    // The count is fixed before the loop, so a handler added by a running handler first sees the
    // next event.
    auto count = static_cast<lua_Integer>(lua_rawlen(L, handlers));
    for (lua_Integer i = 1; i <= count; ++i) {
        lua_rawgeti(L, handlers, i);
        lua_pushvalue(L, event);
        int status = lua_pcall(L, 1, 0, 0);
        if (status != LUA_OK) {
            // Running out of C++ memory here loses only the text of this error; the exception must
            // not pass through Lua's frames.
            try {
                s.errors.push_back(error_text(L, status, s, 1000));
            } catch (...) {
            }
            lua_pop(L, 1);
        }
        if (s.aborting) break;  // the budget is for the whole event
    }
    return 0;
}

// Calls the functions behind impl.due_refs, each in its own protected call.
int timers_protected(lua_State* L) {
    auto& s = impl_of(L);
    // Functions called here may add timers, which changes timers but not due_refs, so the
    // iteration stays valid.
    for (int ref : s.due_refs) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        int status = lua_pcall(L, 0, 0, 0);
        if (status != LUA_OK) {
            try {
                s.errors.push_back(error_text(L, status, s, 1000));
            } catch (...) {
            }
            lua_pop(L, 1);
        }
        if (s.aborting) break;
    }
    return 0;
}

// Runs `f` in protected mode with a fresh budget; answers the status and, on failure, the text.
std::pair<int, std::string> protected_call(Sandbox::Impl& s, lua_CFunction f) {
    start_budget(s);
    // A C function without upvalues needs no allocation in Lua, so this push works outside
    // protected mode even at the memory cap.
    lua_pushcfunction(s.L, f);
    int status = lua_pcall(s.L, 0, 0, 0);
    std::string text;
    if (status != LUA_OK) {
        text = error_text(s.L, status, s, 1000);
        lua_pop(s.L, 1);
    }
    // Cleared only after error_text has read it, so that a later use of the state does not start
    // out aborted.
    s.aborting = nullptr;
    return {status, std::move(text)};
}

}  // namespace

Sandbox::Sandbox(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sandbox::~Sandbox() = default;

std::expected<std::unique_ptr<Sandbox>, std::string> Sandbox::load(std::string_view source, Host& host, Limits limits) {
    // The early returns below destroy this object, and with it the half-built state.
    auto impl = std::make_unique<Impl>(host, limits);
    impl->L = lua_newstate(allocate, &impl->memory);
    if (!impl->L) return std::unexpected("script failed to load: memory limit exceeded");
    *static_cast<Impl**>(lua_getextraspace(impl->L)) = impl.get();
    lua_sethook(impl->L, hook, LUA_MASKCOUNT, kHookEvery);

    if (auto [status, text] = protected_call(*impl, setup); status != LUA_OK)
        return std::unexpected("script failed to load: " + text);

    // Setup had its own budget; compiling and the script's top-level code share this new one.
    start_budget(*impl);
    lua_State* L = impl->L;
    int status = luaL_loadbufferx(L, source.data(), source.size(), "=script", "t");
    if (status == LUA_OK) status = lua_pcall(L, 0, 0, 0);
    if (status != LUA_OK) {
        auto text = error_text(L, status, *impl, 1000);
        return std::unexpected("script failed to load: " + text);
    }
    impl->aborting = nullptr;
    return std::unique_ptr<Sandbox>(new Sandbox(std::move(impl)));
}

// Only stores the name. dispatch_protected copies it into the bot table before the next event's
// handlers run.
void Sandbox::set_nick(std::string nick) { impl_->nick = std::move(nick); }

bool Sandbox::has_handlers(std::string_view type) const {
    return std::find(impl_->handled.begin(), impl_->handled.end(), type) != impl_->handled.end();
}

// True when no handler failed. One failing handler does not stop the others unless the budget ran
// out.
bool Sandbox::dispatch(const Event& event) {
    auto& s = *impl_;
    s.event = &event;
    s.errors.clear();
    auto [status, text] = protected_call(s, dispatch_protected);
    s.event = nullptr;
    if (status != LUA_OK) s.errors.push_back(std::move(text));
    // Logged here, outside Lua, so a host that throws does so through C++ frames only.
    for (const auto& e : s.errors) s.host.log("error", "script error in " + event.type + " handler: " + e);
    bool ok = s.errors.empty();
    s.errors.clear();
    return ok;
}

std::optional<Sandbox::clock::time_point> Sandbox::next_timer() const {
    if (impl_->timers.empty()) return std::nullopt;
    return std::min_element(impl_->timers.begin(), impl_->timers.end(),
                            [](const Timer& a, const Timer& b) { return a.due < b.due; })
        ->due;
}

// Sorts timers into due and waiting, runs the due ones under one common budget, then releases
// those that run once.
void Sandbox::run_timers(clock::time_point now) {
    auto& s = *impl_;
    s.due_refs.clear();
    std::vector<Timer> keep;
    std::vector<int> release;
    for (auto& t : s.timers) {
        if (t.due > now) {
            keep.push_back(t);
            continue;
        }
        s.due_refs.push_back(t.ref);
        if (t.interval > clock::duration::zero()) {
            // Keeps the rhythm after a small delay and skips missed runs after a long one. With an
            // interval of 10 s and due at 100, running at 103 gives 110; running at 125 gives
            // max(110, 130) = 130.
            t.due = std::max(t.due + t.interval, now + t.interval / 2);
            keep.push_back(t);
        } else {
            release.push_back(t.ref);
        }
    }
    // Timers the due ones add while running join `keep` through s.timers, so swap first.
    s.timers = std::move(keep);
    if (s.due_refs.empty()) return;
    s.errors.clear();
    auto [status, text] = protected_call(s, timers_protected);
    if (status != LUA_OK) s.errors.push_back(std::move(text));
    for (const auto& e : s.errors) s.host.log("error", "script error in timer: " + e);
    s.errors.clear();
    // Only after the calls: a reference freed earlier could be handed out again to a timer added
    // by one of them.
    for (int ref : release) luaL_unref(s.L, LUA_REGISTRYINDEX, ref);
    s.due_refs.clear();
}

std::size_t Sandbox::memory_used() const { return impl_->memory.used; }

}  // namespace bot::lua
