/*
 * Gives scripts the orvex.lookup module, whose lookup and check functions hand a request to a
 * delegate and suspend the calling coroutine until the answer comes. The delegate is kept as a
 * light userdata in the registry, so set_delegate must run before a script calls either function,
 * or get_delegate raises a Lua error. The delegate's callback, wrapped by the coroutine, runs
 * lookup_done or check_done. These push a table of strings, a boolean or an exception value.
 * raise_if_exception, the continuation of the yield, raises that exception or returns the value.
 */
#include "lua/lookup_module.hpp"

#include <exception>
#include <locale>
#include <stdexcept>
#include <vector>

#include "common/exception_ptr_text.hpp"
#include "lua/coroutine.hpp"
#include "lua/exception_ptr.hpp"
#include "lua/library.hpp"
#include "lua/make_const.hpp"
#include "lua/protect.hpp"
#include "lua/value_readers.hpp"

namespace ox::lua::lookup {

namespace {

// Pushes the failure as an exception value, its text after the prefix.
void push_failure(lua_State* L, const char* prefix, const std::exception_ptr& failure)
{
    // The failure comes back as a userdata whose text starts with the prefix, for example "Lookup:
    // " and then the failure's own text; raise_if_exception tells it apart from a table or boolean
    // by its type.
    push_exception_ptr(L, std::make_exception_ptr(std::runtime_error(prefix + ox::util::exception_ptr_text(failure))));
}

// Completions: what the continuation returns or raises is the value the
// waiting coroutine goes on with.
void lookup_done(coroutine_t* coroutine, const std::exception_ptr& failure, const std::vector<std::string>& data)
{
    coroutine->resume_with([&](lua_State* L) {
        // Two slots: the result table and one string on top of it while it is stored; a failure
        // needs only one.
        lua_checkstack(L, 2);
        if (failure) {
            push_failure(L, "Lookup: ", failure);
            return;
        }
        // The array part is sized for the strings, and indices start at 1: {"a","b"} becomes
        // t[1]="a", t[2]="b". Empty data gives an empty table, not nil.
        lua_createtable(L, static_cast<int>(data.size()), 0);
        lua_Integer index = 0;
        for (const std::string& item : data) {
            push_string(L, item);
            lua_rawseti(L, -2, ++index);
        }
    });
}

void check_done(coroutine_t* coroutine, const std::exception_ptr& failure, bool result)
{
    coroutine->resume_with([&](lua_State* L) {
        lua_checkstack(L, 1);
        if (failure)
            push_failure(L, "Check: ", failure);
        else
            lua_pushboolean(L, result);
    });
}

// lookup(spec, params): the strings the lookup yields.
int lookup(lua_State* L)
{
    // The spec and params are read before the coroutine is looked up, so a bad argument raises
    // before the delegate is asked anything.
    protect(L, [&] {
        auto [kind, tag] = split_spec(L, 1);
        auto params = read_params(L, 2);
        coroutine_t* coroutine = current_coroutine(L);
        get_delegate(L)->lookup(std::move(kind), std::move(tag), std::move(params),
                                coroutine->wrap([coroutine](std::exception_ptr failure, std::vector<std::string> data) {
                                    lookup_done(coroutine, failure, data);
                                }));
        return 0;
    });
    // Reached only after the request was handed over; the continuation receives the value the
    // completion pushed.
    return yield(L, 0, raise_if_exception);
}

// check(value, spec, params): whether the lookup yields the value.
int check(lua_State* L)
{
    // Only a real string passes without a metamethod: a number has type LUA_TNUMBER here and,
    // without a __tostring, is rejected like any other value.
    if (lua_type(L, 1) != LUA_TSTRING) {
        if (!luaL_callmeta(L, 1, "__tostring")) {
            protect(L, [&] {
                push_exception_ptr(L, std::make_exception_ptr(std::runtime_error(
                                          "Check: first arg must be a string or have __tostring metamethod")));
                return lua_error(L);
            });
        }
        // The __tostring result takes slot 1 and is popped from the top, so to_string below reads
        // a string from the same index as for a plain string.
        lua_replace(L, 1);
    }
    protect(L, [&] {
        std::string value = to_string(L, 1);
        auto [kind, tag] = split_spec(L, 2);
        auto params = read_params(L, 3);
        coroutine_t* coroutine = current_coroutine(L);
        get_delegate(L)->check(std::move(kind), std::move(tag), std::move(value), std::move(params),
                               coroutine->wrap([coroutine](std::exception_ptr failure, bool result) {
                                   check_done(coroutine, failure, result);
                               }));
        return 0;
    });
    return yield(L, 0, raise_if_exception);
}

int load_module(lua_State* L)
{
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, lookup);
    lua_setfield(L, -2, "lookup");
    lua_pushcfunction(L, check);
    lua_setfield(L, -2, "check");
    make_const(L);
    return 1;
}

} // namespace

void set_delegate(lua_State* L, delegate_t* delegate)
{
    // A null delegate stores a null light userdata, which get_delegate then reports as missing.
    lua_pushlightuserdata(L, delegate);
    registry_set(L, delegate_key);
}

delegate_t* get_delegate(lua_State* L)
{
    registry_get(L, delegate_key);
    auto* delegate = static_cast<delegate_t*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (delegate == nullptr)
        luaL_error(L, "orvex.lookup has no delegate");
    return delegate;
}

void open(lua_State* L)
{
    // Registers the module in package.loaded without making a global (last argument 0); the module
    // table that luaL_requiref leaves on the stack is popped.
    luaL_requiref(L, "orvex.lookup", load_module, 0);
    lua_pop(L, 1);
}

std::pair<std::string, std::string> split_spec(lua_State* L, int argument)
{
    const std::string spec = to_string_meta(L, argument);
    // Only the first '@' splits: "host@a@b" gives kind "host" and tag "a@b". A spec without one
    // raises an argument error.
    const auto at = spec.find('@');
    if (at == std::string::npos)
        luaL_argerror(L, argument, "at character not found");
    return {spec.substr(0, at), spec.substr(at + 1)};
}

std::unordered_map<std::string, std::string> read_params(lua_State* L, int argument)
{
    std::unordered_map<std::string, std::string> params;
    // Only an absent argument gives an empty map; an explicit nil is present and fails the table
    // check.
    if (lua_gettop(L) < argument)
        return params;
    luaL_checktype(L, argument, LUA_TTABLE);
    const std::locale locale;
    lua_pushnil(L);
    while (lua_next(L, argument) != 0) {
        // Number keys are rejected here, so to_string never runs on a key that lua_next still
        // needs unchanged.
        if (lua_type(L, -2) != LUA_TSTRING || lua_type(L, -1) != LUA_TSTRING)
            luaL_argerror(L, argument, "all keys and values must be strings");
        std::string key = to_string(L, -2);
        // Keys are lower-cased with the global locale, while values are kept as written. Two keys
        // that differ only in case collide, and emplace keeps whichever lua_next reached first.
        for (char& c : key)
            c = std::tolower(c, locale);
        params.emplace(std::move(key), to_string(L, -1));
        lua_pop(L, 1);
    }
    return params;
}

int raise_if_exception(lua_State* L, int, lua_KContext)
{
    // Any userdata on top is taken as the failure a completion pushed; otherwise the one value is
    // returned.
    if (lua_type(L, -1) == LUA_TUSERDATA)
        return lua_error(L);
    return 1;
}

} // namespace ox::lua::lookup
