#pragma once

// The application-services platform (crash reports, messaging, remote configuration,
// analytics), as a stand-in: it only knows whether its default application has been
// configured. Thread-safe.

#include <atomic>

namespace platform::services {

class ApplicationServices {
public:
    static ApplicationServices& shared();

    bool hasDefaultApp() const { return m_hasDefaultApp.load(); }
    // Configures the default application from the bundled settings.
    void configure();

    // Test hooks.
    int configureCount() const { return m_configureCount.load(); }
    void setHasDefaultApp(bool has) { m_hasDefaultApp = has; }
    void reset();

private:
    ApplicationServices() = default;

    std::atomic<bool> m_hasDefaultApp { false };
    std::atomic<int> m_configureCount { 0 };
};

}
