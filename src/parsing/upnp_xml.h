#pragma once
// A small read-only XML document for UPnP descriptions and SOAP replies, read with expat.
// Any document type declaration makes the text unreadable (so no entity of our own is ever
// expanded and nothing outside is fetched); element names are matched by local name.
// Nodes live in one array in document order, so every walk is a loop, never recursion.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halvorn::Client::Parsing {

class XmlDocument;

// A handle to one element; valid while its document lives and is not moved.
class XmlElement {
 public:
  std::string_view LocalName() const;
  std::string_view NamespaceUri() const;
  // Direct child elements, in document order.
  std::vector<XmlElement> Children() const;
  // The first direct child element with this local name.
  std::optional<XmlElement> FirstChild(std::string_view localName) const;
  // Every element below this one (any depth), in document order.
  std::vector<XmlElement> Descendants() const;
  // All descendant text (character data and CDATA sections) concatenated, untrimmed.
  std::string Text() const;

  bool operator==(const XmlElement&) const = default;

 private:
  friend class XmlDocument;
  XmlElement(const XmlDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const XmlDocument* doc_;
  std::uint32_t index_;
};

class XmlDocument {
 public:
  // Largest text read; longer input is refused (callers cap bodies well below this).
  static constexpr std::size_t MaxBytes = 1u << 20;
  // Most elements and text runs kept; a document with more is refused.
  static constexpr std::size_t MaxNodes = 100000;

  // None for malformed text, a document type declaration, or input over the limits.
  // The text is read as UTF-8 whatever its declaration says.
  static std::optional<XmlDocument> Load(std::string_view text);

  XmlElement Root() const { return XmlElement(this, 0); }

 private:
  friend class XmlElement;
  struct Node {
    bool IsText = false;
    std::uint32_t End = 0;  // one past the last node of this node's subtree
    std::string LocalName;  // elements
    std::string Namespace;  // elements
    std::string Text;       // text runs
  };
  struct Builder;
  std::vector<Node> nodes_;
};

}  // namespace Halvorn::Client::Parsing
