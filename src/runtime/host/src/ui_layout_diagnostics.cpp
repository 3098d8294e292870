#include "nalvo/host/ui_layout_diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace nalvo::runtime {
namespace {

constexpr std::size_t kIssueLimit = 32;

struct Element {
  StableEntityId entity;
  std::optional<StableEntityId> parent;
  std::string path;
  Rect rect;
  bool boxed = false;
};

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string fixed(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  return text;
}

}  // namespace

std::string ui_layout_capture_diagnostics_json(const RuntimeWorld& world, int viewport_width, int viewport_height) {
  const RuntimeRegistry& registry = world.registry();
  std::vector<Element> elements;
  for (const UiDrawCommand& command : world.ui_system().draw_commands()) {
    const Rect& rect = command.layout.rect;
    if (rect.width <= 1.0f || rect.height <= 1.0f) continue;
    const bool boxed = command.kind == UiDrawKind::Visual || command.kind == UiDrawKind::Image;
    auto existing = std::find_if(elements.begin(), elements.end(),
                                 [&](const Element& e) { return e.entity == command.entity; });
    if (existing != elements.end()) {
      existing->boxed = existing->boxed || boxed;
      continue;
    }
    Element element;
    element.entity = command.entity;
    element.parent = registry.parent(command.entity);
    element.path = registry.entity_path(command.entity).value_or("");
    if (element.path.empty()) element.path = "entity:" + std::to_string(command.entity.value);
    element.rect = rect;
    element.boxed = boxed;
    elements.push_back(std::move(element));
  }

  std::vector<std::string> issues;
  const float w = static_cast<float>(viewport_width), h = static_cast<float>(viewport_height);
  for (const Element& e : elements) {
    const Rect& r = e.rect;
    const float overflow = std::max({-r.x, -r.y, r.x + r.width - w, r.y + r.height - h, 0.0f});
    if (overflow > 1.0f && issues.size() < kIssueLimit) {
      issues.push_back("{\"kind\":\"outOfBounds\",\"path\":" + json_string(e.path) +
                       ",\"overflowPixels\":" + fixed(overflow) + "}");
    }
  }
  for (std::size_t i = 0; i < elements.size(); ++i) {
    for (std::size_t j = i + 1; j < elements.size(); ++j) {
      const Element& a = elements[i];
      const Element& b = elements[j];
      if (!a.boxed || !b.boxed || a.parent != b.parent) continue;
      const float smaller = std::min(a.rect.width * a.rect.height, b.rect.width * b.rect.height);
      if (!(smaller > 0.0f)) continue;
      const float ow = std::max(0.0f, std::min(a.rect.x + a.rect.width, b.rect.x + b.rect.width) - std::max(a.rect.x, b.rect.x));
      const float oh = std::max(0.0f, std::min(a.rect.y + a.rect.height, b.rect.y + b.rect.height) - std::max(a.rect.y, b.rect.y));
      const float fraction = ow * oh / smaller;
      if (fraction >= 0.1f && issues.size() < kIssueLimit) {
        issues.push_back("{\"kind\":\"siblingOverlap\",\"paths\":[" + json_string(a.path) + "," + json_string(b.path) +
                         "],\"overlapFraction\":" + fixed(fraction) + "}");
      }
    }
  }

  std::string out = "{\"checked\":true,\"viewportWidth\":" + std::to_string(viewport_width) +
                    ",\"viewportHeight\":" + std::to_string(viewport_height) +
                    ",\"elementCount\":" + std::to_string(elements.size()) +
                    ",\"issueCount\":" + std::to_string(issues.size()) + ",\"issues\":[";
  for (std::size_t i = 0; i < issues.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += issues[i];
  }
  out += "]}";
  return out;
}

}  // namespace nalvo::runtime
