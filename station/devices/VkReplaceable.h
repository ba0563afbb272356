// A process-wide service object that tests replace: the default is made at its first use;
// setting null brings the default back.
#pragma once

#include <memory>
#include <mutex>

template <typename Service, typename Default>
class VkReplaceable {
public:
    std::shared_ptr<Service> Get()
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_service)
            m_service = std::make_shared<Default>();
        return m_service;
    }
    void Set(std::shared_ptr<Service> service)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_service = std::move(service);
    }

private:
    std::mutex m_lock;
    std::shared_ptr<Service> m_service;
};
