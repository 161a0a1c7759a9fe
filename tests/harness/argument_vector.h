// An argument vector that owns its words, for calling a program's option
// parser from tests and fuzz targets; argv() ends with a null pointer.
#pragma once

#include <string>
#include <utility>
#include <vector>

class ArgumentVector {
public:
    explicit ArgumentVector(std::vector<std::string> words) : words_(std::move(words)) {
        for (auto &word : words_) {
            pointers_.push_back(word.data());
        }
        pointers_.push_back(nullptr);
    }
    ArgumentVector(const ArgumentVector &) = delete;
    ArgumentVector &operator=(const ArgumentVector &) = delete;

    int argc() const { return static_cast<int>(words_.size()); }
    char **argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> pointers_;
};
