/*
 * Builds the chain from a started service stream up to location simulation. A handshake on the
 * stream yields the addresses, MTU and discovery port; a user-space TCP stack then runs over that
 * same stream, and later connections are opened inside it. Service discovery supplies the port of
 * the developer tools connection, which in turn carries the simulation channel. The open functions
 * cast the public handles back to the concrete types here and refuse handles of another kind.
 */
#include "velorin/ios/rsd_route.h"

#include <fmt/format.h>

#include "velorin/ios/dtx/dtx_connection.h"
#include "velorin/ios/tunnel/userspace_tcp.h"

namespace velorin::ios {
namespace {

class CoreDeviceTunnel final : public RsdTunnel {
 public:
  CoreDeviceTunnel(std::unique_ptr<ByteStream> proxy_service, const RsdRouteOptions& options) : options_(options) {
    // Shared because the TunnelLink keeps the stream after this constructor returns, while the
    // handshake still needs it here. The handshake has to finish first: from then on the link
    // reads the stream as IPv6 packets.
    std::shared_ptr<ByteStream> service(std::move(proxy_service));
    parameters_ = exchange_tunnel_handshake(*service, options.requested_mtu, deadline_in(options.handshake_timeout));
    stack_ = std::make_unique<TcpStack>(std::make_unique<TunnelLink>(service), parse_ipv6_address(parameters_.client_address),
                                        parse_ipv6_address(parameters_.server_address), parameters_.mtu);
    // Discovery stays connected for as long as the tunnel lives, as the device's own
    // clients keep it.
    discovery_ = std::make_unique<RemoteXpcConnection>(connect(parameters_.rsd_port));
    // Starts a fresh deadline; the time the tunnel handshake took is not deducted.
    services_ = exchange_rsd_handshake(*discovery_, deadline_in(options.handshake_timeout));
  }

  std::unique_ptr<TcpConnection> connect(std::uint16_t port) {
    return stack_->connect(port, deadline_in(options_.connect_timeout));
  }

  RsdRouteOptions options_;
  TunnelParameters parameters_;
  // Declared before discovery_, whose connection comes from this stack: members are destroyed in
  // reverse order, so the connection goes first.
  std::unique_ptr<TcpStack> stack_;
  std::unique_ptr<RemoteXpcConnection> discovery_;
  RsdHandshake services_;
};

class DeveloperTools final : public DvtService {
 public:
  explicit DeveloperTools(std::shared_ptr<CoreDeviceTunnel> tunnel) : tunnel_(std::move(tunnel)) {
    const RsdService* service = tunnel_->services_.find(developer_tools_service);
    if (!service)
      throw DeviceError(fmt::format(
          "the device does not offer the developer tools service {}; the developer disk image may not be mounted",
          developer_tools_service));
    dtx::DtxConnection::Options dtx_options;
    dtx_options.reply_timeout = tunnel_->options_.reply_timeout;
    connection_ = std::make_shared<dtx::DtxConnection>(tunnel_->connect(service->port), dtx_options);
    connection_->announce_capabilities();
  }

  std::shared_ptr<CoreDeviceTunnel> tunnel_;
  std::shared_ptr<dtx::DtxConnection> connection_;
};

class DvtLocationSimulation final : public LocationSimulation {
 public:
  // channel_ is built from the member dvt_, since the parameter is empty after the move. This
  // relies on dvt_ being declared before channel_.
  explicit DvtLocationSimulation(std::shared_ptr<DeveloperTools> dvt)
      : dvt_(std::move(dvt)), channel_(dvt_->connection_) {}
  void set(double lat, double lon) override { channel_.set(lat, lon); }
  void clear() override { channel_.clear(); }

 private:
  std::shared_ptr<DeveloperTools> dvt_;
  dtx::LocationSimulationChannel channel_;
};

// Casts through a pointer so that a foreign tunnel gives a DeviceError and not std::bad_cast. The
// reference is borrowed: it lasts as long as the tunnel does.
const CoreDeviceTunnel& ours(const RsdTunnel& tunnel) {
  const auto* t = dynamic_cast<const CoreDeviceTunnel*>(&tunnel);
  if (!t) throw DeviceError("the tunnel was not opened by this client");
  return *t;
}

}  // namespace

std::shared_ptr<RsdTunnel> open_rsd_tunnel_over(std::unique_ptr<ByteStream> proxy_service,
                                                const RsdRouteOptions& options) {
  return std::make_shared<CoreDeviceTunnel>(std::move(proxy_service), options);
}

std::shared_ptr<DvtService> open_developer_tools(const std::shared_ptr<RsdTunnel>& tunnel) {
  auto t = std::dynamic_pointer_cast<CoreDeviceTunnel>(tunnel);
  // Null for an empty handle as well as for a tunnel of another type.
  if (!t) throw DeviceError("no tunnel to the device is open");
  return std::make_shared<DeveloperTools>(std::move(t));
}

std::shared_ptr<LocationSimulation> open_location_simulation(const std::shared_ptr<DvtService>& dvt) {
  auto d = std::dynamic_pointer_cast<DeveloperTools>(dvt);
  if (!d) throw DeviceError("no developer tools service is open");
  return std::make_shared<DvtLocationSimulation>(std::move(d));
}

const TunnelParameters& tunnel_parameters(const RsdTunnel& tunnel) { return ours(tunnel).parameters_; }
const RsdHandshake& discovered_services(const RsdTunnel& tunnel) { return ours(tunnel).services_; }

}  // namespace velorin::ios
