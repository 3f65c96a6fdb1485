// One pass over one server's slow-query log: SLOWLOG GET and SLOWLOG RESET sent together and
// answered in one round trip, so the log is read and emptied at once (entries the server logs
// between the two commands are lost), and every logged command becomes an event.
#pragma once

#include <memory>
#include <mutex>

#include "kestrup/channel/outleter.h"
#include "kestrup/harvester/registry.h"
#include "libtorva/common/redis/pool.h"
#include "libtorva/common/redis/resp.h"
#include "libtorva/common/time.h"
#include "libtorva/torva/event.h"
#include "libtorva/torva/info.h"
#include "platform/status.h"

namespace kestrup::input::redis {

// The event of one slow-log entry (id, Unix time, duration in microseconds, arguments, ...):
// the time stamp is the entry's time; the fields are `message` (the arguments joined by single
// blanks), `redis.slowlog.id`, `.cmd` (first argument), `.key` (second argument, "" without one),
// `.duration.us`, `.args` (the arguments from the third on, only when there are any) and
// `event.created` (`created`). An entry that is not at least these four elements is an error.
platform::Result<torva::Event> EntryEvent(const torva::common::redis::Reply& entry,
                                          torva::common::Time created);

class Harvester : public kestrup::harvester::Harvester {
 public:
  // Takes its connection from `pool` when it runs; sends its events through `outlet` (its own
  // sub-outlet, closed when the harvester ends or is stopped).
  Harvester(torva::UUID id, std::shared_ptr<torva::common::redis::Pool> pool,
            std::shared_ptr<channel::Outleter> outlet);
  ~Harvester() override;

  torva::UUID ID() const override { return id_; }
  // One pass. Failures: "error receiving slowlog data: <why>" (also when no connection could be
  // made), "error receiving reset data: <why>".
  platform::Status Run() override;
  // Ends the pass at once: a wait on the server is interrupted and no further event is sent.
  void Stop() override;

 private:
  bool stopped() const;

  const torva::UUID id_;
  std::shared_ptr<torva::common::redis::Pool> pool_;
  std::shared_ptr<channel::Outleter> outlet_;
  kestrup::harvester::Forwarder forwarder_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  torva::common::redis::Conn* conn_ = nullptr;  // in use by Run, under mu_
};

}  // namespace kestrup::input::redis
