// The DNS handling's OS effects on Linux, the namespace tests' real equivalent of the
// Windows binding: the network namespace's resolver configuration (the file that
// `ip netns exec` shows as /etc/resolv.conf, /etc/netns/<name>/resolv.conf) names the
// tunnel's resolver addresses, and an nftables table of the namespace drops port 53 on
// every other interface. The table carries "flags owner": it belongs to the netlink
// socket of the context that made it, which this object keeps open while the block
// stands, so the kernel removes the table when the process ends, crash included.
//
// The engine's own questions to the physical network's resolvers pass the block by their
// socket mark (vexa::engine::kEngineSocketMark), which the engine sets on the sockets it binds
// to the physical interface.
//
// Outside a named namespace (the machine's own) the resolver file is left alone: this
// binding exists for the namespace tests and never rewrites the machine's resolv.conf.
// The original file is kept aside outside /etc/netns/<name>/ (whose every file
// `ip netns exec` mounts over /etc), in SavedResolverConfigPath().
#include <nftables/libnftables.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "helper/tunnel/decisions/tun_log.h"
#include "helper/tunnel/decisions/tunnel_dns.h"
#include "helper/tunnel/netlink/linux_net.h"

namespace vexa::helper::tunnel {
namespace {

namespace fs = std::filesystem;

// The name under /run/netns of the calling thread's network namespace; "" for none.
std::string CurrentNamespaceName() {
  struct stat self {};
  if (::stat("/proc/thread-self/ns/net", &self) != 0) return "";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
    struct stat other {};
    if (::stat(entry.path().c_str(), &other) == 0 && other.st_ino == self.st_ino && other.st_dev == self.st_dev)
      return entry.path().filename().string();
  }
  return "";
}

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces `path` whole. The new text is written next to the folder first: inside
// /etc/netns/<name>/ even a passing file would be mounted by `ip netns exec`.
vexa::Status WriteFile(const fs::path& path, const std::string& text) {
  const fs::path temp = path.parent_path().parent_path() /
                        ("." + path.parent_path().filename().string() + "." + path.filename().string() + ".new");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return vexa::Error{"write " + temp.string()};
  }
  std::error_code ec;
  fs::rename(temp, path, ec);  // readers see the old file or the new one, never half
  if (ec) return vexa::Error{"replace " + path.string() + ": " + ec.message()};
  return {};
}

class NftContext {
 public:
  NftContext() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
    if (!ctx_) return;
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
  ~NftContext() {
    if (ctx_) nft_ctx_free(ctx_);
  }
  NftContext(const NftContext&) = delete;
  NftContext& operator=(const NftContext&) = delete;

  vexa::Status Run(const std::string& commands) {
    if (!ctx_) return vexa::Error{"nftables: no context"};
    if (nft_run_cmd_from_buffer(ctx_, commands.c_str()) == 0) return {};
    std::string error = nft_ctx_get_error_buffer(ctx_);
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    return vexa::Error{"nftables: " + error.substr(0, error.find('\n'))};
  }

 private:
  nft_ctx* ctx_;
};

class LinuxDnsGuard final : public DnsGuard {
 public:
  // A copy left by a process that ended without restoring (killed) is put back first:
  // until then the namespace's lookups go to a tunnel that no longer answers.
  LinuxDnsGuard() {
    const std::string ns = CurrentNamespaceName();
    if (ns.empty() || !fs::exists(SavedResolverConfigPath(ns))) return;
    resolv_conf_ = fs::path("/etc/netns") / ns / "resolv.conf";
    if (vexa::Status s = RestoreResolver(); !s) TunLogf("DNS: %s", s.error().message.c_str());
  }
  // A service that stops puts the resolver configuration back as well.
  ~LinuxDnsGuard() override {
    if (Applied()) (void)Remove();
  }
  LinuxDnsGuard(const LinuxDnsGuard&) = delete;
  LinuxDnsGuard& operator=(const LinuxDnsGuard&) = delete;

  vexa::Status SetServers(const DnsGuardPlan& plan) override { return PointResolverAtTunnel(plan.servers); }

  vexa::Status Block(const DnsGuardPlan& plan) override {
    auto rules = NftDnsBlockRules(plan.adapter_name);
    if (!rules) return rules.error();
    if (nft_) {
      (void)nft_->Run(NftDnsBlockRemoval());
      nft_.reset();
    }
    auto nft = std::make_unique<NftContext>();
    if (vexa::Status s = nft->Run(*rules); !s) return s.error().Wrap("block name lookups");
    nft_ = std::move(nft);
    return {};
  }

  vexa::Status Remove() override {
    vexa::Status result;
    if (resolv_conf_) {
      if (vexa::Status s = RestoreResolver(); !s) result = s;
    }
    if (nft_) {
      vexa::Status s = nft_->Run(NftDnsBlockRemoval());
      nft_.reset();  // closing the socket removes an owned table in any case
      if (!s && result) result = s.error().Wrap("unblock name lookups");
    }
    return result;
  }

  bool ServersSet() const override { return resolv_conf_.has_value() && !rewritten_; }
  bool Blocked() const override { return nft_ != nullptr; }

  // The namespaces run no caching resolver: the C library asks the servers each time.
  vexa::Status FlushResolverCache() override { return {}; }

  // The namespace's own configuration as it was before the tunnel changed it. A network
  // client that rewrote the file while the tunnel's servers stood there (the namespace
  // joined another network) wrote the network's configuration: it becomes the kept
  // original, and the tunnel's servers count as unset until SetServers writes them again.
  std::vector<std::string> PhysicalResolvers(uint32_t) override {
    if (resolv_conf_ && !rewritten_) {
      std::optional<std::string> live = ReadFile(*resolv_conf_);
      if (live && *live != written_) {
        const fs::path saved = SavedResolverConfigPath(resolv_conf_->parent_path().filename().string());
        if (vexa::Status s = WriteFile(saved, "present\n" + *live); s) {
          rewritten_ = true;
          TunLogf("DNS: %s was rewritten by the network; keeping it as the network's configuration",
                  resolv_conf_->c_str());
        }
      }
    }
    const std::string ns = CurrentNamespaceName();
    if (ns.empty()) return ResolvConfNameservers(ReadFile("/etc/resolv.conf").value_or(""));
    if (auto saved = ReadFile(SavedResolverConfigPath(ns))) return ResolvConfNameservers(*saved);
    return ResolvConfNameservers(ReadFile(fs::path("/etc/netns") / ns / "resolv.conf").value_or(""));
  }

 private:
  vexa::Status PointResolverAtTunnel(const std::vector<std::string>& servers) {
    const std::string ns = CurrentNamespaceName();
    if (ns.empty()) {
      TunLogf("DNS: not in a named network namespace, resolver configuration left alone");
      return {};
    }
    const fs::path file = fs::path("/etc/netns") / ns / "resolv.conf";
    const fs::path saved = SavedResolverConfigPath(ns);
    // A copy left by a run that ended without restoring is the original; otherwise the
    // current file is (or its absence: an empty copy marks "there was none").
    if (!fs::exists(saved)) {
      std::optional<std::string> original = ReadFile(file);
      std::error_code ec;
      fs::create_directories(file.parent_path(), ec);
      fs::create_directories(saved.parent_path(), ec);
      if (vexa::Status s = WriteFile(saved, original ? "present\n" + *original : "absent\n"); !s)
        return s.error().Wrap("save resolver configuration");
    }
    resolv_conf_ = file;
    written_ = ResolvConfText(servers);
    if (vexa::Status s = WriteFile(file, written_); !s) return s.error().Wrap("set resolver configuration");
    rewritten_ = false;
    return {};
  }

  vexa::Status RestoreResolver() {
    const fs::path file = *resolv_conf_;
    const fs::path saved = SavedResolverConfigPath(file.parent_path().filename().string());
    resolv_conf_.reset();
    rewritten_ = false;
    std::optional<std::string> copy = ReadFile(saved);
    if (!copy) return vexa::Error{"restore resolver configuration: " + saved.string() + " is gone"};
    std::error_code ec;
    if (copy->rfind("present\n", 0) == 0) {
      if (vexa::Status s = WriteFile(file, copy->substr(8)); !s)
        return s.error().Wrap("restore resolver configuration");
    } else {
      fs::remove(file, ec);
    }
    fs::remove(saved, ec);
    fs::remove(saved.parent_path(), ec);  // only when no other namespace's copy is there
    return {};
  }

  std::unique_ptr<NftContext> nft_;
  std::optional<fs::path> resolv_conf_;  // the file we changed
  std::string written_;                  // what we wrote there
  bool rewritten_ = false;               // someone else wrote it since
};

}  // namespace

std::string SavedResolverConfigPath(const std::string& ns) { return "/run/vexa-dns/" + ns + ".resolv.conf"; }

std::unique_ptr<DnsGuard> MakeLinuxDnsGuard() { return std::make_unique<LinuxDnsGuard>(); }

}  // namespace vexa::helper::tunnel
