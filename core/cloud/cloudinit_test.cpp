#include "core/cloud/cloudinit.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/test_seams_testing.h"

namespace vd {
namespace {

const char kCert[] =
    "-----BEGIN CERTIFICATE-----\nMIIBdzCCAR2gAwIBAgIQ\nQUJD\n-----END CERTIFICATE-----\n";
const char kKeyPem[] = "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIB\n-----END EC PRIVATE KEY-----\n";
const char kToken[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

const char kDocument[] = R"(#cloud-config
write_files:
  - path: /etc/velquin-drasso/config.json
    permissions: '0600'
    content: |
      {
        "cert": "-----BEGIN CERTIFICATE-----\nMIIBdzCCAR2gAwIBAgIQ\nQUJD\n-----END CERTIFICATE-----\n",
        "key": "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIB\n-----END EC PRIVATE KEY-----\n",
        "listen": ":443",
        "tokens": [
          "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
        ]
      }
  - path: /etc/systemd/system/velquin-drasso.service
    content: |
      [Unit]
      Description=Velquin Drasso Server
      After=network-online.target
      Wants=network-online.target
      [Service]
      ExecStart=/usr/local/bin/velquin-drasso-server -config /etc/velquin-drasso/config.json
      Restart=always
      RestartSec=2
      LimitNOFILE=1048576
      [Install]
      WantedBy=multi-user.target
  - path: /etc/sysctl.d/90-velquin-drasso.conf
    content: |
      net.core.default_qdisc=fq
      net.ipv4.tcp_congestion_control=bbr
      net.core.rmem_max=33554432
      net.core.wmem_max=33554432
      net.ipv4.tcp_rmem=4096 131072 33554432
      net.ipv4.tcp_wmem=4096 65536 33554432
      net.ipv4.tcp_notsent_lowat=131072
      net.ipv4.tcp_slow_start_after_idle=0
      net.ipv4.tcp_mtu_probing=1
      net.ipv4.ip_local_port_range=10240 65535
runcmd:
  - [ curl, -fsSL, --retry, '8', --retry-delay, '3', -o, /usr/local/bin/velquin-drasso-server, 'URL' ]
  - [ sh, -c, 'echo "DIGEST  /usr/local/bin/velquin-drasso-server" | sha256sum -c - || { rm -f /usr/local/bin/velquin-drasso-server; exit 1; }' ]
  - [ chmod, '755', /usr/local/bin/velquin-drasso-server ]
  - [ sysctl, --system ]
  - [ systemctl, daemon-reload ]
  - [ systemctl, enable, --now, velquin-drasso ]
)";

// The document with the download row of the build in it.
std::string document(const ServerDownload& row) {
  std::string d = kDocument;
  d.replace(d.find("URL"), 3, row.url);
  d.replace(d.find("DIGEST"), 6, row.sha256);
  return d;
}

TEST(CloudInitTest, WholeDocument) {
  // The stored port never reaches the server's own configuration.
  testing::ScopedTestSeams seams([](TestSeams& s) { s.serverPort = 8443; });
  EXPECT_EQ(cloudInit("amd64", kCert, kKeyPem, kToken), document(serverDownload("amd64")));
}

TEST(CloudInitTest, DownloadRowByArchitecture) {
  struct Case {
    const char* arch;
    const char* file;
  };
  // A build without the arm64 program has no arm64 row to give.
  const char* arm64 = hasServerDownload("arm64") ? "velquin-drasso-server-linux-arm64-1.0.0-2"
                                                 : "velquin-drasso-server-linux-amd64-1.0.0-2";
  for (const Case& c :
       {Case{"amd64", "velquin-drasso-server-linux-amd64-1.0.0-2"}, Case{"arm64", arm64},
        Case{"riscv64", "velquin-drasso-server-linux-amd64-1.0.0-2"},
        Case{"", "velquin-drasso-server-linux-amd64-1.0.0-2"}}) {
    SCOPED_TRACE(c.arch);
    const ServerDownload& row = serverDownload(c.arch);
    std::string url = row.url;
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    EXPECT_EQ(url.substr(url.size() - std::string(c.file).size() - 23),
              std::string("/velquin-drasso-server/") + c.file);
    std::string digest = row.sha256;
    EXPECT_TRUE(isHex64(digest) && toLower(digest) == digest);
    std::string doc = cloudInit(c.arch, kCert, kKeyPem, kToken);
    EXPECT_NE(doc.find("'" + url + "' ]\n"), std::string::npos);
    EXPECT_NE(doc.find("echo \"" + digest + "  /usr/local/bin/"), std::string::npos);
  }
  EXPECT_TRUE(hasServerDownload("amd64"));
  EXPECT_FALSE(hasServerDownload("riscv64"));
  if (hasServerDownload("arm64")) {
    EXPECT_STRNE(serverDownload("amd64").sha256, serverDownload("arm64").sha256);
  }
}

TEST(CloudInitTest, Indent) {
  struct Case {
    const char* text;
    const char* want;
  };
  for (const Case& c :
       {Case{"a\nb", "      a\n      b"}, Case{"a\nb\n\n\n", "      a\n      b"},
        Case{"one", "      one"}, Case{"", "      "}, Case{"a\n\nb", "      a\n      \n      b"}}) {
    EXPECT_EQ(indent(c.text, "      "), c.want) << c.text;
  }
}

}  // namespace
}  // namespace vd
