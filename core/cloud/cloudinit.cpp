#include "core/cloud/cloudinit.h"

#include "core/json/jsonw.h"

namespace vd {

namespace {

// Where the release files of the server build (base/release.h) are
// published and their digests, made at build time from the files themselves:
// a new build of the program changes the digests with it. A row without an
// address had no file in the build.
const ServerDownload kDownloads[] = {
#include "server_downloads.inc"
};

const char kServiceUnit[] =
    "[Unit]\n"
    "Description=Velquin Drasso Server\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "[Service]\n"
    "ExecStart=/usr/local/bin/velquin-drasso-server -config /etc/velquin-drasso/config.json\n"
    "Restart=always\n"
    "RestartSec=2\n"
    "LimitNOFILE=1048576\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

const char kSysctl[] =
    "net.core.default_qdisc=fq\n"
    "net.ipv4.tcp_congestion_control=bbr\n"
    "net.core.rmem_max=33554432\n"
    "net.core.wmem_max=33554432\n"
    "net.ipv4.tcp_rmem=4096 131072 33554432\n"
    "net.ipv4.tcp_wmem=4096 65536 33554432\n"
    "net.ipv4.tcp_notsent_lowat=131072\n"
    "net.ipv4.tcp_slow_start_after_idle=0\n"
    "net.ipv4.tcp_mtu_probing=1\n"
    "net.ipv4.ip_local_port_range=10240 65535\n";

const char kSix[] = "      ";

}  // namespace

const ServerDownload& serverDownload(std::string_view arch) {
  for (const auto& row : kDownloads)
    if (arch == row.arch && row.url[0] != '\0') return row;
  return kDownloads[0];
}

bool hasServerDownload(std::string_view arch) {
  for (const auto& row : kDownloads)
    if (arch == row.arch) return row.url[0] != '\0';
  return false;
}

std::string indent(std::string_view text, std::string_view prefix) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out += prefix;
    out += text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string cloudInit(const std::string& arch, const std::string& certPem,
                      const std::string& keyPem, const std::string& serverKey) {
  const ServerDownload& dl = serverDownload(arch);
  JValue conf = JValue::record();
  conf.set("cert", certPem);
  conf.set("key", keyPem);
  conf.set("listen", ":443");
  JValue tokens = JValue::array();
  tokens.push(serverKey);
  conf.set("tokens", std::move(tokens));
  // Only texts inside: the encoding cannot fail.
  std::string confText = jsonEncodeIndent(conf).value_or("{}");

  std::string d;
  d += "#cloud-config\n";
  d += "write_files:\n";
  d += "  - path: /etc/velquin-drasso/config.json\n";
  d += "    permissions: '0600'\n";
  d += "    content: |\n";
  d += indent(confText, kSix) + "\n";
  d += "  - path: /etc/systemd/system/velquin-drasso.service\n";
  d += "    content: |\n";
  d += indent(kServiceUnit, kSix) + "\n";
  d += "  - path: /etc/sysctl.d/90-velquin-drasso.conf\n";
  d += "    content: |\n";
  d += indent(kSysctl, kSix) + "\n";
  d += "runcmd:\n";
  d += std::string(
           "  - [ curl, -fsSL, --retry, '8', --retry-delay, '3', -o, "
           "/usr/local/bin/velquin-drasso-server, '") +
       dl.url + "' ]\n";
  d += std::string("  - [ sh, -c, 'echo \"") + dl.sha256 +
       "  /usr/local/bin/velquin-drasso-server\" | sha256sum -c - || "
       "{ rm -f /usr/local/bin/velquin-drasso-server; exit 1; }' ]\n";
  d += "  - [ chmod, '755', /usr/local/bin/velquin-drasso-server ]\n";
  d += "  - [ sysctl, --system ]\n";
  d += "  - [ systemctl, daemon-reload ]\n";
  d += "  - [ systemctl, enable, --now, velquin-drasso ]\n";
  return d;
}

}  // namespace vd
