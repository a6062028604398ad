#include "registry.h"

#include "private_files.h"
#include "registry_format.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace corvane {

namespace {

const char* const RootName = "HKEY_CURRENT_USER";
const char* const StoreName = "registry.reg";
const char* const LockName = "registry.lock";

using StoredValue = TStoredValue;
using StoredKey = TStoredKey;
using Store = TStore;

std::string FullKeyName(const std::string& path) {
    return path.empty() ? std::string(RootName) : std::string(RootName) + "\\" + path;
}

// A key exists when it has a header of its own or is the parent of one that has.
bool KeyExists(const Store& store, const std::string& fullName) {
    if (SameText(fullName, RootName))
        return true;
    const std::string prefix = fullName + "\\";
    for (const StoredKey& key : store) {
        if (SameText(key.Name, fullName) || StartsWithText(key.Name, prefix))
            return true;
    }
    return false;
}

class Fd {
public:
    explicit Fd(int fd = -1) : FFd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return FFd; }
    bool ok() const { return FFd >= 0; }
    void reset(int fd = -1) {
        if (FFd >= 0)
            ::close(FFd);
        FFd = fd;
    }
    int release() { return std::exchange(FFd, -1); }
    // Closes now, for the callers that must know the outcome.
    bool close() {
        const int fd = FFd;
        FFd = -1;
        return ::close(fd) == 0;
    }

private:
    int FFd;
};

ERegistryException Damaged(const std::string& file, int line) {
    return ERegistryException("The registry file '" + file + "' is damaged (line " +
                              std::to_string(line) + ")");
}

ERegistryException Unreadable(const std::string& file, int err) {
    return ERegistryException("The registry file '" + file + "' cannot be read (" +
                              std::strerror(err) + ")");
}

// A store reached through a folder others could swap it in is neither read nor written; Why
// names the folder and the reason.
class EFolderRefused : public ERegistryException {
public:
    EFolderRefused(const std::string& file, const std::string& why)
        : ERegistryException("The registry file '" + file + "' cannot be read (" + why + ")"),
          Why(why) {}
    std::string Why;
};

ERegistryException Unreadable(const std::string& file, const std::string& why) {
    return ERegistryException("The registry file '" + file + "' cannot be read (" + why + ")");
}

// More than any store of five values, and within what a read may cost.
constexpr std::size_t MaxStoreBytes = 16 * 1024 * 1024;

// The store in the file open at fd, or empty when open failed for want of the file; raises
// when it cannot be read or parsed. file names it in the messages.
Store ReadStore(const Fd& fd, const std::string& file) {
    Store store;
    if (!fd.ok()) {
        if (errno == ENOENT || errno == ENOTDIR)
            return store;
        throw Unreadable(file, errno);
    }
    // A device or a FIFO planted in its place would be read for ever, or wait for a writer.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw Unreadable(file, errno);
    if (!S_ISREG(st.st_mode))
        throw Unreadable(file, "not a regular file");
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n =
            ::read(fd.get(), buf, std::min(sizeof buf, MaxStoreBytes + 1 - text.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Unreadable(file, errno);
        }
        if (n == 0)
            break;
        text.append(buf, std::size_t(n));
        if (text.size() > MaxStoreBytes) {
            // Damaged where the bound is passed: on the line that holds its last byte.
            const auto line = std::count(text.begin(), text.end() - 1, '\n') + 1;
            throw Damaged(file, int(line));
        }
    }
    if (const int bad = ParseStore(text, store))
        throw Damaged(file, bad);
    return store;
}

// A store that is not there yet is empty; one that cannot be read or parsed raises. It is
// reached as a write reaches it, through private folders only: in a folder others can write,
// the file read could be swapped for anything between two starts.
Store Load(const std::string& file) {
    struct stat own {};
    if (::lstat(file.c_str(), &own) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return Store();
    std::string target, why;
    if (!FollowLinks(file, target, why))
        throw EFolderRefused(file, why);
    const Fd dir(::open(DirOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Store();
        throw Unreadable(file, errno);
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0)
        throw Unreadable(file, errno);
    why = FolderProblem(st, DirOf(target));
    if (!why.empty())
        throw EFolderRefused(file, why);
    const std::string name = target.substr(target.rfind('/') + 1);
    const Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return ReadStore(fd, file);
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

// The store locked for a change: under the lock the file is read afresh, changed and replaced
// as a whole, so a crash at any point leaves either the old or the new file and a concurrent
// writer never loses its values. Every file is reached through the folder's descriptor, the
// folder checked first, so nothing is written through a name someone else could have planted.
class LockedStore {
public:
    explicit LockedStore(const std::string& file) : FFile(file) {
        std::string target;
        FWhy = MakeDirs(DirOf(file));
        if (!FWhy.empty() || !FollowLinks(file, target, FWhy))
            return;
        FName = target.substr(target.rfind('/') + 1);
        const std::string dir = DirOf(target);
        FDir.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!FDir.ok() || ::fstat(FDir.get(), &st) != 0) {
            FWhy = "the folder " + Quoted(dir) + " cannot be opened (" + std::strerror(errno) + ")";
            return;
        }
        FWhy = FolderProblem(st, dir);
        if (!FWhy.empty())
            return;
        Fd lock(::openat(FDir.get(), LockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock.ok()) {
            FWhy = "the lock file " + Quoted(dir + "/" + LockName) + " cannot be opened (" +
                   std::strerror(errno) + ")";
            return;
        }
        int rc;
        do {
            rc = ::flock(lock.get(), LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0)
            FLock.reset(lock.release());
        else
            FWhy = "the lock file " + Quoted(dir + "/" + LockName) + " cannot be locked (" +
                   std::strerror(errno) + ")";
    }
    LockedStore(const LockedStore&) = delete;
    LockedStore& operator=(const LockedStore&) = delete;

    // False when the store cannot be written, or must not be; Why() then says why.
    bool Locked() const { return FLock.ok(); }
    const std::string& Why() const { return FWhy; }

    // Raises when the present file is damaged, which is then left as it is.
    Store Read() const {
        const Fd fd(
            ::openat(FDir.get(), FName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        return ReadStore(fd, FFile);
    }

    bool Replace(const Store& store) const {
        const std::string text = FormatStore(store);
        // Only the lock holder writes the temporary file, so one already there was left by a
        // killed writer: it is removed, never opened, in case it is a link planted to a victim.
        const std::string temp = FName + ".new";
        const auto failed = [&] {
            FWhy = Quoted(FFile) + " cannot be written (" + std::strerror(errno) + ")";
            return false;
        };
        if (::unlinkat(FDir.get(), temp.c_str(), 0) != 0 && errno != ENOENT)
            return failed();
        Fd out(::openat(FDir.get(), temp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.ok())
            return failed();
        if (::fchmod(out.get(), 0600) != 0 || !WriteAll(out.get(), text) ||
            ::fsync(out.get()) != 0 || !out.close() ||
            ::renameat(FDir.get(), temp.c_str(), FDir.get(), FName.c_str()) != 0) {
            failed();
            ::unlinkat(FDir.get(), temp.c_str(), 0);
            return false;
        }
        // The rename has published the data already; syncing the folder makes it survive a
        // crash of the machine, and a folder that cannot be synced is no reason for a failure.
        (void)::fsync(FDir.get());
        return true;
    }

private:
    std::string FFile; // as the messages name it
    std::string FName; // of the file to replace, within FDir
    Fd FDir;
    Fd FLock;
    mutable std::string FWhy;
};

// One locked change of the store. False when the store cannot be written, with why set;
// raises when the present file is damaged.
bool Update(const std::string& file, const std::function<void(Store&)>& change, std::string& why) {
    const LockedStore locked(file);
    if (!locked.Locked()) {
        why = locked.Why();
        return false;
    }
    Store store = locked.Read();
    change(store);
    if (locked.Replace(store))
        return true;
    why = locked.Why();
    return false;
}

// The message names the value, then why the store could not take it.
ERegistryException SetFailed(const AnsiString& name, const std::string& why = {}) {
    return ERegistryException("Failed to set data for '" + name + "'" +
                              (why.empty() ? std::string() : ": " + why));
}

ERegistryException GetFailed(const AnsiString& name) {
    return ERegistryException("Failed to get data for '" + name + "'");
}

ERegistryException InvalidType(const AnsiString& name) {
    return ERegistryException("Invalid data type for '" + name + "'");
}

} // namespace

struct TRegistry::TUpdate {
    std::optional<LockedStore> Lock; // while a key is open
    Store Data;
    std::optional<AnsiString> FirstWrite;
};

TRegistry::TRegistry() = default;

TRegistry::~TRegistry() {
    CloseKey();
}

AnsiString TRegistry::DefaultStoreFile() {
    std::string base = XdgBase("XDG_CONFIG_HOME", ".config");
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base == "/")
        base.clear();
    return base + "/corvane/" + StoreName;
}

namespace {
// Set once at start-up, before any store is opened; read on the main thread only.
AnsiString gStoreFile;
} // namespace

void TRegistry::SetStoreFile(const AnsiString& Path) {
    gStoreFile = Path;
}

AnsiString TRegistry::StoreFileInUse() {
    return gStoreFile.empty() ? DefaultStoreFile() : gStoreFile;
}

bool TRegistry::OpenKey(const AnsiString& key, bool canCreate) {
    // Creating the key below would wait for the lock the update holds.
    FUpdate.reset();
    FOpenFailure.clear();
    std::string path = key;
    if (!path.starts_with('\\') && FOpen && !FCurrentPath.empty())
        path = FCurrentPath + "\\" + path;
    while (path.starts_with('\\'))
        path.erase(0, 1);
    while (path.ends_with('\\'))
        path.pop_back();
    if (!path.empty() && !ValidKeyName(path))
        return false;

    const std::string file = StoreFileInUse();
    const std::string fullName = FullKeyName(path);
    Store store;
    try {
        store = Load(file);
    } catch (const EFolderRefused& e) {
        if (!canCreate)
            throw;
        // Opened to be written: the writes fail, saying which folder and why.
        FOpenFailure = e.Why;
        return false;
    }
    bool present = KeyExists(store, fullName);
    if (!present && canCreate) {
        present = Update(
            file,
            [&](Store& store) {
                if (!KeyExists(store, fullName))
                    store.push_back({fullName, {}});
            },
            FOpenFailure);
    }
    if (!present)
        return false;
    FStoreFile = file;
    FCurrentPath = path;
    FOpen = true;
    return true;
}

void TRegistry::CloseKey() {
    FUpdate.reset();
    FOpen = false;
    FCurrentPath.clear();
}

std::optional<TRegValue> TRegistry::Find(const AnsiString& name) {
    if (!FOpen)
        return std::nullopt;
    Store loaded;
    Store& store = FUpdate ? FUpdate->Data : (loaded = Load(FStoreFile));
    StoredKey* key = FindKey(store, FullKeyName(FCurrentPath));
    if (key == nullptr)
        return std::nullopt;
    const StoredValue* v = FindValue(*key, name);
    if (v == nullptr)
        return std::nullopt;
    return v->Value;
}

void TRegistry::Put(const AnsiString& name, std::optional<TRegValue> value, bool* existed) {
    if (!FOpen)
        throw SetFailed(name, FOpenFailure);
    const std::string fullName = FullKeyName(FCurrentPath);
    const auto change = [&](Store& store) {
        StoredKey* key = FindKey(store, fullName);
        if (key == nullptr) {
            if (!value)
                return;
            store.push_back({fullName, {}});
            key = &store.back();
        }
        StoredValue* v = FindValue(*key, name);
        if (existed != nullptr)
            *existed = v != nullptr;
        if (!value) {
            if (v != nullptr)
                key->Values.erase(key->Values.begin() + (v - key->Values.data()));
        } else if (v != nullptr) {
            v->Value = *value;
        } else {
            key->Values.push_back({name, *value});
        }
    };
    if (!FUpdate) {
        std::string why;
        if (!Update(FStoreFile, change, why))
            throw SetFailed(name, why);
        return;
    }
    if (!FUpdate->Lock->Locked())
        throw SetFailed(name, FUpdate->Lock->Why());
    change(FUpdate->Data);
    if (!FUpdate->FirstWrite)
        FUpdate->FirstWrite = name;
}

void TRegistry::BeginUpdate() {
    FUpdate.reset();
    auto update = std::make_unique<TUpdate>();
    if (FOpen) {
        update->Lock.emplace(FStoreFile);
        // Unlocked, the store is read all the same: only a write needs the lock.
        update->Data = update->Lock->Locked() ? update->Lock->Read() : Load(FStoreFile);
    }
    FUpdate = std::move(update);
}

void TRegistry::EndUpdate() {
    const std::unique_ptr<TUpdate> update = std::move(FUpdate);
    if (update && update->FirstWrite && !update->Lock->Replace(update->Data))
        throw SetFailed(*update->FirstWrite, update->Lock->Why());
}

bool TRegistry::ValueExists(const AnsiString& name) {
    return Find(name).has_value();
}

AnsiString TRegistry::ReadString(const AnsiString& name) {
    const std::optional<TRegValue> v = Find(name);
    if (!v || v->Data.empty())
        return {};
    if (v->Type != REG_SZ && v->Type != REG_EXPAND_SZ)
        throw InvalidType(name);
    return v->Data.substr(0, v->Data.find('\0'));
}

std::int32_t TRegistry::ReadInteger(const AnsiString& name) {
    const std::optional<TRegValue> v = Find(name);
    // The data go into a 4-byte buffer: more does not fit.
    if (!v || v->Data.size() > 4)
        throw GetFailed(name);
    if (v->Type != REG_DWORD)
        throw InvalidType(name);
    std::uint32_t n = 0;
    for (std::size_t i = v->Data.size(); i-- > 0;)
        n = (n << 8) | static_cast<unsigned char>(v->Data[i]);
    return static_cast<std::int32_t>(n);
}

void TRegistry::WriteString(const AnsiString& name, const AnsiString& value) {
    Put(name, TRegValue{REG_SZ, value}, nullptr);
}

void TRegistry::WriteInteger(const AnsiString& name, std::int32_t value) {
    const auto n = static_cast<std::uint32_t>(value);
    std::string data;
    for (int i = 0; i < 4; ++i)
        data += static_cast<char>((n >> (8 * i)) & 0xff);
    Put(name, TRegValue{REG_DWORD, data}, nullptr);
}

void TRegistry::WriteRaw(const AnsiString& name, std::uint32_t type, const std::string& data) {
    Put(name, TRegValue{type, data}, nullptr);
}

std::optional<TRegValue> TRegistry::ReadRaw(const AnsiString& name) {
    return Find(name);
}

bool TRegistry::DeleteValue(const AnsiString& name) {
    bool existed = false;
    Put(name, std::nullopt, &existed);
    return existed;
}

} // namespace corvane
