#pragma once
// Stand-in for the registry class on HKEY_CURRENT_USER. The current user's keys live in one
// text file, $XDG_CONFIG_HOME/corvane/registry.reg (~/.config/corvane/ when the variable is
// unset or empty), which every write replaces atomically under a lock, so that two running
// instances never undo each other's values. A store file that is a symbolic link stays one:
// its target is replaced.

#include "classes.h"
#include "sysutils.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvane {

using HKEY = std::uintptr_t;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001;

// Value types as the registry numbers them; the store keeps any 32-bit type.
constexpr std::uint32_t REG_NONE = 0;
constexpr std::uint32_t REG_SZ = 1;
constexpr std::uint32_t REG_EXPAND_SZ = 2;
constexpr std::uint32_t REG_BINARY = 3;
constexpr std::uint32_t REG_DWORD = 4;

class ERegistryException : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const noexcept override { return "ERegistryException"; }
};

// A value's type and exact data bytes.
struct TRegValue {
    std::uint32_t Type = REG_NONE;
    std::string Data;
};

class TRegistry : public TObject {
public:
    TRegistry();
    ~TRegistry() override;

    HKEY RootKey() const { return HKEY_CURRENT_USER; }
    // The open key below the root, without leading or trailing backslash; empty when none.
    const AnsiString& CurrentPath() const { return FCurrentPath; }

    // A leading backslash starts at the root key, otherwise the path continues the open key.
    // With canCreate the key is created when missing. False when the key is not there or
    // could not be created; raises when the store file cannot be read or parsed.
    bool OpenKey(const AnsiString& key, bool canCreate);
    void CloseKey();

    // Whether the open key holds a value of that name, whatever its type.
    bool ValueExists(const AnsiString& name);
    // The value's text: empty when it has no data bytes or is not there; otherwise it must be
    // REG_SZ or REG_EXPAND_SZ (never expanded) and ends at its first zero byte.
    AnsiString ReadString(const AnsiString& name);
    // A REG_DWORD of at most 4 bytes as a signed 32-bit number, least significant byte first.
    std::int32_t ReadInteger(const AnsiString& name);
    // REG_SZ with the text's bytes and no terminating zero.
    void WriteString(const AnsiString& name, const AnsiString& value);
    void WriteInteger(const AnsiString& name, std::int32_t value);

    // What another tool could leave behind: any type with any bytes.
    void WriteRaw(const AnsiString& name, std::uint32_t type, const std::string& data);
    std::optional<TRegValue> ReadRaw(const AnsiString& name);
    // False when there was no such value.
    bool DeleteValue(const AnsiString& name);

    // Several changes as one: from BeginUpdate to EndUpdate the store stays locked, reads see
    // it as read under the lock and writes change it in memory; EndUpdate replaces the file
    // once, when anything was written, or raises "Failed to set data for" the first value
    // written. A store that cannot be locked fails each write at once, as outside an update.
    // Meanwhile any other write to the store from this process would wait for ever. OpenKey,
    // CloseKey and the destructor drop an update that was not ended, writing nothing.
    void BeginUpdate();
    void EndUpdate();

    // Where the current user's store lives now, by XDG_CONFIG_HOME and HOME.
    static AnsiString DefaultStoreFile();
    // The store every TRegistry of this process opens from now on (--settings): the same
    // format and checks in another file, one store a network. Empty: DefaultStoreFile again.
    static void SetStoreFile(const AnsiString& Path);
    // The file OpenKey opens: the one set, or DefaultStoreFile.
    static AnsiString StoreFileInUse();

private:
    std::optional<TRegValue> Find(const AnsiString& name);
    void Put(const AnsiString& name, std::optional<TRegValue> value, bool* existed);

    struct TUpdate;
    std::unique_ptr<TUpdate> FUpdate;

    AnsiString FStoreFile;
    AnsiString FCurrentPath;
    bool FOpen = false;
    // Why the last OpenKey could not create its key; the writes that fail for it say so.
    std::string FOpenFailure;
};

} // namespace corvane
