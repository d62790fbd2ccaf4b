/*
 * Opens a location-simulation channel to a device through a TCP stack that runs inside this
 * process. DiscoveredTunnel shakes hands on the given stream, builds the stack on it and asks the
 * device for its services; DeveloperToolsLocation then looks up the developer tools port, opens a
 * DTX session there and passes set and clear to the channel on it. Each layer needs the one before
 * it, and a throw at any step releases the layers already built.
 */
#include "velorin/ios/developer_tools_route.h"

#include <fmt/format.h>

#include "velorin/ios/dtx/dtx_connection.h"
#include "velorin/ios/remotexpc/rsd.h"
#include "velorin/ios/tunnel/cdtunnel.h"
#include "velorin/ios/tunnel/userspace_tcp.h"

namespace velorin::ios {
namespace {

// The tunnel and the discovery connection, which stays open for as long as the tunnel
// lives, as the device's own clients keep it.
class DiscoveredTunnel {
 public:
  DiscoveredTunnel(std::unique_ptr<ByteStream> proxy_service, const DeveloperToolsRouteOptions& options)
      : options_(options) {
    // Shared because the handshake reads and writes the stream directly before the tunnel link is
    // given the same one.
    std::shared_ptr<ByteStream> service(std::move(proxy_service));
    const TunnelParameters parameters =
        exchange_tunnel_handshake(*service, options.requested_mtu, deadline_in(options.handshake_timeout));
    stack_ = std::make_unique<TcpStack>(std::make_unique<TunnelLink>(service),
                                        parse_ipv6_address(parameters.client_address),
                                        parse_ipv6_address(parameters.server_address), parameters.mtu);
    // The discovery port comes from the handshake, and connect() goes through stack_, so both must
    // be in place by now.
    discovery_ = std::make_unique<RemoteXpcConnection>(connect(parameters.rsd_port));
    // The deadline is worked out anew, so this handshake has the full time-out however long the
    // first one took.
    services_ = exchange_rsd_handshake(*discovery_, deadline_in(options.handshake_timeout));
  }

  std::unique_ptr<TcpConnection> connect(std::uint16_t port) {
    return stack_->connect(port, deadline_in(options_.connect_timeout));
  }
  const RsdHandshake& services() const { return services_; }

 private:
  // A copy, since connect() needs the time-out after the constructor has returned.
  DeveloperToolsRouteOptions options_;
  std::unique_ptr<TcpStack> stack_;
  // Declared after stack_ so that it is destroyed before the stack that carries it.
  std::unique_ptr<RemoteXpcConnection> discovery_;
  RsdHandshake services_;
};

// The location-simulation channel with everything under it. Members go in reverse order:
// the channel, the developer tools session, then the tunnel.
class DeveloperToolsLocation final : public LocationChannel {
 public:
  // Members are initialized in the order they are declared, so the tunnel has its service list
  // before open_session looks into it. Moving the declarations would break this.
  DeveloperToolsLocation(std::unique_ptr<ByteStream> proxy_service, const DeveloperToolsRouteOptions& options)
      : tunnel_(std::move(proxy_service), options),
        session_(open_session(tunnel_, options)),
        channel_(session_) {}

  void set(double lat, double lon) override { channel_.set(lat, lon); }
  void clear() override { channel_.clear(); }

 private:
  static std::shared_ptr<dtx::DtxConnection> open_session(DiscoveredTunnel& tunnel,
                                                          const DeveloperToolsRouteOptions& options) {
    // The port is taken from the device's own list, and an absent entry is reported as
    // developer_unavailable before any connection is tried.
    const RsdService* service = tunnel.services().find(developer_tools_service);
    if (!service)
      throw DeviceError(DeviceErrorCode::developer_unavailable,
                        fmt::format("the device does not offer the developer tools service {}; the developer disk "
                                    "image may not be mounted",
                                    developer_tools_service));
    dtx::DtxConnection::Options dtx_options;
    dtx_options.reply_timeout = options.reply_timeout;
    auto session = std::make_shared<dtx::DtxConnection>(tunnel.connect(service->port), dtx_options);
    // Sent here so that the announcement goes out before channel_ is built on the session.
    session->announce_capabilities();
    return session;
  }

  DiscoveredTunnel tunnel_;
  std::shared_ptr<dtx::DtxConnection> session_;
  dtx::LocationSimulationChannel channel_;
};

}  // namespace

std::unique_ptr<LocationChannel> open_developer_tools_location_over(std::unique_ptr<ByteStream> proxy_service,
                                                                    const DeveloperToolsRouteOptions& options) {
  // The stream's ownership passes down to the tunnel, and the caller gets a channel only when
  // every layer is up.
  return std::make_unique<DeveloperToolsLocation>(std::move(proxy_service), options);
}

}  // namespace velorin::ios
