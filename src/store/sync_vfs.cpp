/*
 * Registers a named SQLite VFS that wraps the process's default VFS and forwards every VFS and
 * file call to it, except that each file sync is bracketed by Begin and End on the owning SyncVfs.
 * Register copies the default's sizes into an sqlite3_vfs whose pAppData points back at the
 * SyncVfs. It gives each file room for a padded ShimFile header followed by the default VFS's own
 * file object. Open sorts each file into main, WAL or other from its open flags, then lets the
 * default VFS fill the trailing object. Sync counts syncs per kind around the real call, and the
 * hook runs inside Begin, before the real sync.
 */
#include "store/sync_vfs.hpp"

#include <sqlite3.h>

#include <cstddef>

namespace vantrel::store {

// The VFS's own calls go to the default VFS with the default's object; a file of ours is a
// small header followed by the default VFS's file object, and every file method but xSync is a
// plain forward.
struct SyncVfs::Impl {
  // base must stay the first member so the sqlite3_file* SQLite hands back can be cast to
  // ShimFile*. real points into the same buffer, just past the padded header.
  struct ShimFile {
    sqlite3_file base;
    SyncVfs* owner;
    File kind;
    sqlite3_file* real;
  };
  // Rounds the header up to a multiple of 16 so the wrapped file object starts aligned: a 40-byte
  // header gives (40 + 15) & ~15 = 48, and a 32-byte one stays 32.
  static constexpr int kHeader = static_cast<int>((sizeof(ShimFile) + 15) & ~size_t{15});

  sqlite3_vfs vfs{};
  sqlite3_vfs* root = nullptr;

  static sqlite3_file* R(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }
  // pAppData was set to the SyncVfs by Register, so every VFS-level call reaches the wrapped
  // default VFS through it.
  static sqlite3_vfs* Root(sqlite3_vfs* v) { return static_cast<SyncVfs*>(v->pAppData)->impl_->root; }

  // End runs whatever xSync returned, so Finished counts failed syncs too. A hook that blocks in
  // Begin leaves Started ahead of Finished for that kind.
  static int Sync(sqlite3_file* f, int flags) {
    auto* s = reinterpret_cast<ShimFile*>(f);
    s->owner->Begin(s->kind);
    int rc = s->real->pMethods->xSync(s->real, flags);
    s->owner->End(s->kind);
    return rc;
  }
  static int Close(sqlite3_file* f) { return R(f)->pMethods->xClose(R(f)); }
  static int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
    return R(f)->pMethods->xRead(R(f), p, n, off);
  }
  static int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
    return R(f)->pMethods->xWrite(R(f), p, n, off);
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    return R(f)->pMethods->xTruncate(R(f), size);
  }
  static int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    return R(f)->pMethods->xFileSize(R(f), size);
  }
  static int Lock(sqlite3_file* f, int l) { return R(f)->pMethods->xLock(R(f), l); }
  static int Unlock(sqlite3_file* f, int l) { return R(f)->pMethods->xUnlock(R(f), l); }
  static int CheckReservedLock(sqlite3_file* f, int* out) {
    return R(f)->pMethods->xCheckReservedLock(R(f), out);
  }
  static int FileControl(sqlite3_file* f, int op, void* arg) {
    return R(f)->pMethods->xFileControl(R(f), op, arg);
  }
  static int SectorSize(sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); }
  static int DeviceCharacteristics(sqlite3_file* f) {
    return R(f)->pMethods->xDeviceCharacteristics(R(f));
  }
  static int ShmMap(sqlite3_file* f, int pg, int size, int extend, void volatile** p) {
    return R(f)->pMethods->xShmMap(R(f), pg, size, extend, p);
  }
  static int ShmLock(sqlite3_file* f, int off, int n, int flags) {
    return R(f)->pMethods->xShmLock(R(f), off, n, flags);
  }
  static void ShmBarrier(sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); }
  static int ShmUnmap(sqlite3_file* f, int del) { return R(f)->pMethods->xShmUnmap(R(f), del); }
  static int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** p) {
    return R(f)->pMethods->xFetch(R(f), off, n, p);
  }
  static int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    return R(f)->pMethods->xUnfetch(R(f), off, p);
  }

  // Version 3 lets SQLite call the shared-memory and memory-map entries, so each one is forwarded
  // like the rest.
  static constexpr sqlite3_io_methods kMethods = {
      3,         Close,          Read,      Write,      Truncate, Sync,
      FileSize,  Lock,           Unlock,    CheckReservedLock,    FileControl,
      SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap,
      Fetch,     Unfetch,
  };

  // SQLite has already allocated szOsFile bytes at f, which is kHeader plus the default VFS's own
  // size, so both objects fit in the one buffer.
  static int Open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    auto* s = reinterpret_cast<ShimFile*>(f);
    s->owner = static_cast<SyncVfs*>(v->pAppData);
    s->kind = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? File::kMain
              : (flags & SQLITE_OPEN_WAL) != 0  ? File::kWal
                                                : File::kOther;
    // Must be set before xOpen, because the default VFS writes its file object, including its
    // pMethods, at this address.
    s->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHeader);
    sqlite3_vfs* root = Root(v);
    int rc = root->xOpen(root, name, s->real, flags, out);
    // SQLite closes a file whose methods are set even when the open failed.
    s->base.pMethods = s->real->pMethods != nullptr ? &kMethods : nullptr;
    return rc;
  }
  static int Delete(sqlite3_vfs* v, const char* name, int sync_dir) {
    return Root(v)->xDelete(Root(v), name, sync_dir);
  }
  static int Access(sqlite3_vfs* v, const char* name, int flags, int* out) {
    return Root(v)->xAccess(Root(v), name, flags, out);
  }
  static int FullPathname(sqlite3_vfs* v, const char* name, int n, char* out) {
    return Root(v)->xFullPathname(Root(v), name, n, out);
  }
  static void* DlOpen(sqlite3_vfs* v, const char* name) { return Root(v)->xDlOpen(Root(v), name); }
  static void DlError(sqlite3_vfs* v, int n, char* out) { Root(v)->xDlError(Root(v), n, out); }
  static void (*DlSym(sqlite3_vfs* v, void* h, const char* sym))(void) {
    return Root(v)->xDlSym(Root(v), h, sym);
  }
  static void DlClose(sqlite3_vfs* v, void* h) { Root(v)->xDlClose(Root(v), h); }
  static int Randomness(sqlite3_vfs* v, int n, char* out) {
    return Root(v)->xRandomness(Root(v), n, out);
  }
  static int Sleep(sqlite3_vfs* v, int us) { return Root(v)->xSleep(Root(v), us); }
  static int CurrentTime(sqlite3_vfs* v, double* t) { return Root(v)->xCurrentTime(Root(v), t); }
  static int GetLastError(sqlite3_vfs* v, int n, char* out) {
    return Root(v)->xGetLastError(Root(v), n, out);
  }
  static int CurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* t) {
    return Root(v)->xCurrentTimeInt64(Root(v), t);
  }
};

// Private, so Register is the only way to build one, and it fills the Impl before the VFS is
// visible to SQLite.
SyncVfs::SyncVfs(std::string name) : name_(std::move(name)), impl_(std::make_unique<Impl>()) {}

base::Result<std::unique_ptr<SyncVfs>> SyncVfs::Register(std::string name) {
  // A null name asks SQLite for its default VFS. Version 2 is required because this VFS declares
  // version 2 and forwards xCurrentTimeInt64.
  sqlite3_vfs* root = sqlite3_vfs_find(nullptr);
  if (root == nullptr || root->iVersion < 2) {
    return base::Fail(base::Error("store: no default VFS to wrap"));
  }
  std::unique_ptr<SyncVfs> s(new SyncVfs(std::move(name)));
  Impl& i = *s->impl_;
  i.root = root;
  // Version 2 means SQLite never reads the version-3 system-call members, which stay null from the
  // value-initialised vfs.
  i.vfs.iVersion = 2;
  i.vfs.szOsFile = Impl::kHeader + root->szOsFile;
  i.vfs.mxPathname = root->mxPathname;
  // zName and pAppData point into the heap-allocated SyncVfs, so they stay valid when the
  // unique_ptr is moved, for as long as the object lives.
  i.vfs.zName = s->name_.c_str();
  i.vfs.pAppData = s.get();
  i.vfs.xOpen = Impl::Open;
  i.vfs.xDelete = Impl::Delete;
  i.vfs.xAccess = Impl::Access;
  i.vfs.xFullPathname = Impl::FullPathname;
  i.vfs.xDlOpen = Impl::DlOpen;
  i.vfs.xDlError = Impl::DlError;
  i.vfs.xDlSym = Impl::DlSym;
  i.vfs.xDlClose = Impl::DlClose;
  i.vfs.xRandomness = Impl::Randomness;
  i.vfs.xSleep = Impl::Sleep;
  i.vfs.xCurrentTime = Impl::CurrentTime;
  i.vfs.xGetLastError = Impl::GetLastError;
  i.vfs.xCurrentTimeInt64 = Impl::CurrentTimeInt64;
  // Passing 0 registers the VFS without making it the default, so only connections that name it
  // use it.
  if (int rc = sqlite3_vfs_register(&i.vfs, 0); rc != SQLITE_OK) {
    return base::Fail(base::Error(std::string("store: register VFS: ") + sqlite3_errstr(rc)));
  }
  return s;
}

// Connections still open on this VFS would keep pointers to impl_ and to this object.
SyncVfs::~SyncVfs() { sqlite3_vfs_unregister(&impl_->vfs); }

// The hook is copied under mu_ and run outside it, so a hook that blocks doesn't hold mu_ and
// SetHook can still replace it meanwhile.
void SyncVfs::Begin(File f) {
  // Counted before the hook: a sync held back has begun.
  started_[static_cast<int>(f)].fetch_add(1);
  Hook hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) {
    hook(f);
  }
}

void SyncVfs::End(File f) { finished_[static_cast<int>(f)].fetch_add(1); }

// Indices follow File's order, kMain, kWal, kOther. Each counter is loaded on its own, so the
// three values are not one snapshot.
SyncVfs::Counts SyncVfs::Started() const {
  return {started_[0].load(), started_[1].load(), started_[2].load()};
}

SyncVfs::Counts SyncVfs::Finished() const {
  return {finished_[0].load(), finished_[1].load(), finished_[2].load()};
}

void SyncVfs::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

}  // namespace vantrel::store
