#pragma once

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hosted/env.h>
#include <hosted/heap.h>
#include <orbeln/xml_node.h>
#include <vfs/env.h>

#include "loaded_plugin.h"
#include "test_backend.h"

/* A VFS user that counts its wake-ups. */
struct Counting_vfs_user : Vfs::Vfs_user {
    unsigned wake_ups = 0;
    void wake_up() override { ++wake_ups; }
};

/* The environment a host hands the plug-in: one heap, the hosted component, a VFS user. */
struct Test_vfs_env : Vfs::Env {
    Hosted::Heap heap;
    Hosted::Env component;
    Counting_vfs_user user;

    Orbeln::Allocator &alloc() override { return heap; }
    Orbeln::Env &env() override { return component; }
    Vfs::Vfs_user &vfs_user() override { return user; }
};

/* The loaded plug-in with a host around it; file systems are destroyed with the fixture. */
class Loaded_plugin_test : public ::testing::Test {
protected:
    void SetUp() override { Test_backend::instance().reset(); }

    void TearDown() override {
        for (Vfs::File_system *fs : _created) {
            Vfs::destroy_file_system(env.heap, fs);
        }
        Test_backend::instance().reset();
        EXPECT_EQ(env.heap.bytes_outstanding(), 0u);
    }

    /* Creates a file system from the configuration node `xml`. */
    Vfs::File_system &create(char const *xml) {
        _configs.emplace_back(xml);
        std::string const &text = _configs.back();
        return create(Orbeln::Xml_node(text.c_str(), text.size()));
    }

    /* Creates a file system from `node`. */
    Vfs::File_system &create(Orbeln::Xml_node const &node) {
        Vfs::File_system *fs = plugin.factory()->create(env, node);
        _created.push_back(fs);
        return *fs;
    }

    Loaded_plugin plugin;
    Test_vfs_env env;

private:
    std::deque<std::string> _configs;
    std::vector<Vfs::File_system *> _created;
};
