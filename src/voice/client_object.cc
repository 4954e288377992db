#include "voice/client_object.h"

#include "net/wire.h"
#include "storage/freebase_users.h"

namespace voice {
void EncodePlayerBlock(const TClientObject& client, std::span<std::uint8_t, kPlayerBlockSize> out) {
  // The block has a fixed size, so none of these writes can fall outside it.
  net::wire::WriteU32(out, 0, client.player_id);
  net::wire::WriteU32(out, 4, static_cast<std::uint32_t>(client.channel_id()));
  net::wire::WriteU16(out, 8, client.channel_privileges);
  net::wire::WriteU16(out, 10, client.server_privileges);
  net::wire::WriteU32(out, 12, client.player_flags);
  client.nick_name.WriteTo(out.subspan<16, base::String29::kFieldSize>());
  static_assert(16 + base::String29::kFieldSize == kPlayerBlockSize);
}

TClientObject ClientFromAccount(const storage::UserAccount& account) {
  TClientObject client;
  client.login_name = account.login_name;
  client.login_password = account.password;
  client.nick_name = account.nick_name;
  client.server_privileges = account.server_privileges;
  client.registered_by = account.registered_by;
  client.created = account.created;
  client.last_changed = account.last_changed;
  client.logins = account.logins;
  return client;
}

storage::UserAccount AccountFromClient(const TClientObject& client) {
  storage::UserAccount account;
  account.login_name = client.login_name.str();
  account.password = client.login_password.str();
  account.nick_name = client.nick_name.str();
  account.server_privileges = client.server_privileges;
  account.registered_by = client.registered_by.str();
  account.created = client.created;
  account.last_changed = client.last_changed;
  account.logins = client.logins;
  return account;
}

}  // namespace voice
