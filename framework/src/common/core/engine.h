/*
 * Declares the interface every engine implements. It covers starting and stopping its thread and
 * loop, and adding and removing channels singly or as a list, each returning success as a bool.
 * The name is fixed at construction and read through getName.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/channel.h"

// An engine: one named thread running one event loop that hosts channels.
class Engine {
  public:
    using ChannelList = std::vector<std::shared_ptr<Channel>>;

    explicit Engine(std::string name) : m_Name(std::move(name)) {}
    virtual ~Engine() = default;

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool Add(const ChannelList& channels) = 0;
    virtual bool Add(const std::shared_ptr<Channel>& channel) = 0;
    virtual bool Remove(const ChannelList& channels) = 0;
    virtual bool Remove(const std::shared_ptr<Channel>& channel) = 0;

    const std::string& getName() const { return m_Name; }

  protected:
    const std::string m_Name;
};
