// The messages of one store as the index takes them: the store is listed
// once on the calling thread, then `jobs` threads, each with a session of
// its own (its own filter instance and store stream), take the listed items
// in turn, have the filter write each into a storage tree in memory
// (memory_storage.h) and read its words from the tree (item_text.h).  The
// calling thread gets every item back, in no set order, and is the one
// that writes the index, in the order of their dates, oldest first.
//
// Threads, not the worker processes of extract --all: nothing here is a
// GObject (the memory storage and the message tree are plain C++, no MIME
// library is used), so threads scale, and the words of an item reach the
// index without a file, a pipe or a second parse.  The viewer calls this
// from a process that runs a server's threads, where forking is no safe
// way to start workers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "access/store_open.h"
#include "base/status.h"
#include "search/item_text.h"

struct StoreItem {
  uint64_t number = 0;  // the listing's item number
  uint64_t key = 0;
  std::string folder;   // the folder path below the store's name, '/' between names
  uint64_t size = 0;
  // Unix seconds, 0 when none: the listing's submit time, else its delivery
  // or modification time (the order the items come in).
  int64_t date = 0;
  bool read = false;    // its words are the message's (else the listing's fields alone)
  ItemText text;
};

struct StoreReadOptions {
  uint32_t jobs = 1;
  // An item read, oldest first (by StoreItem::date; items of one date in
  // listing order): false stops the run.
  std::function<bool(StoreItem&& item)> take;
  // Items done and listed (called once the listing is whole); false stops.
  std::function<bool(uint64_t done, uint64_t listed)> progress;
};

// Lists and reads the store of `access`.  The open's failures as
// OpenStoreForCommand reports and returns them (a usage error's message in
// the status); kInterrupted when take or progress stopped it.  *listed:
// the items the listing gave.
Status ReadStoreItems(const StoreAccess& access, const StoreReadOptions& options,
                      uint64_t* listed);
