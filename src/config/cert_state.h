// Certificate state that only the running listeners build (manual and
// automatic certificate domains, the certificate manager). It lives outside
// the immutable configuration snapshot and is shared by reference, so a
// reload carries it over by handing the same object to the new record and
// no value written meanwhile can be lost.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zolt {
namespace autocert {
class Manager;
}

class CertState {
 public:
  std::shared_ptr<autocert::Manager> certManager() const {
    std::lock_guard<std::mutex> lock(mu_);
    return certManager_;
  }
  void setCertManager(std::shared_ptr<autocert::Manager> m) {
    std::lock_guard<std::mutex> lock(mu_);
    certManager_ = std::move(m);
  }
  std::vector<std::string> localCertDomains() const {
    std::lock_guard<std::mutex> lock(mu_);
    return localCertDomains_;
  }
  void setLocalCertDomains(std::vector<std::string> d) {
    std::lock_guard<std::mutex> lock(mu_);
    localCertDomains_ = std::move(d);
  }
  std::vector<std::string> acmeCertDomains() const {
    std::lock_guard<std::mutex> lock(mu_);
    return acmeCertDomains_;
  }
  void setAcmeCertDomains(std::vector<std::string> d) {
    std::lock_guard<std::mutex> lock(mu_);
    acmeCertDomains_ = std::move(d);
  }
  bool isAllowedConnectToACME() const { return allowACME_.load(); }
  void setAllowedConnectToACME(bool on) { allowACME_.store(on); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<autocert::Manager> certManager_;
  std::vector<std::string> localCertDomains_;
  std::vector<std::string> acmeCertDomains_;
  std::atomic<bool> allowACME_{false};
};

}  // namespace zolt
