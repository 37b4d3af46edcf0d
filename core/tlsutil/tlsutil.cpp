#include "core/tlsutil/tlsutil.h"
// TEMPORARY SHIM for the engine branch.
namespace vd::tlsutil {
class ClientConfig {};
ClientConfigPtr Client(const std::string&) { return std::make_shared<ClientConfig>(); }
std::pair<std::unique_ptr<Conn>, Error> clientHandshake(const Context::Ptr&,
                                                        std::unique_ptr<SocketConn>,
                                                        const ClientConfigPtr&) {
  return {nullptr, errOther("shim")};
}
}  // namespace vd::tlsutil
