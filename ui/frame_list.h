#pragma once
// The panels of a list, kept in step by frame handle with the objects they draw.
#include <QBoxLayout>
#include <QWidget>
#include <cstdint>
#include <map>
#include <set>

namespace orv {

// Takes out the panels whose objects are gone: hidden and out of `layout` at once, deleted once the
// event loop is back at its top (a handler of theirs may still be running). True when any went.
template <class Frame>
bool DropGoneFrames(std::map<uint32_t, Frame*>& frames, const std::set<uint32_t>& present, QBoxLayout& layout) {
  bool dropped = false;
  for (auto it = frames.begin(); it != frames.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    it->second->hide();
    layout.removeWidget(it->second);
    it->second->deleteLater();
    it = frames.erase(it);
    dropped = true;
  }
  return dropped;
}

}  // namespace orv
