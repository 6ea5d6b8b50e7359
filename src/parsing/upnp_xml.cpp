/*
 * Parses XML with expat into one flat vector of nodes in document order and walks it by index.
 * Load runs the parser, whose callbacks fill a Builder, and then moves the nodes into the
 * document. A node's End is the index just past its subtree, so elements need only a document and
 * an index to find their content. The walking methods rely on End being set for text nodes as well
 * as for elements.
 */
#include "parsing/upnp_xml.h"

#include <expat.h>

#include <memory>

namespace Halvorn::Client::Parsing {
namespace {

// Expat puts this between namespace URI and local name. A local name cannot hold a newline, so the
// last one in the string is the separator.
constexpr char kNamespaceSeparator = '\n';

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

}  // namespace

// Parser state shared by the callbacks: open is the stack of indices of elements not yet ended,
// and refused records that the document was given up.
struct XmlDocument::Builder {
  XML_Parser parser = nullptr;
  std::vector<Node> nodes;
  std::vector<std::uint32_t> open;
  bool refused = false;

  void Stop() {
    refused = true;
    // XML_FALSE makes the stop final. Expat may still deliver a few callbacks after it, which is
    // why the handlers that add or close nodes test refused first.
    XML_StopParser(parser, XML_FALSE);
  }

  static void OnStart(void* data, const XML_Char* name, const XML_Char**) {
    auto& b = *static_cast<Builder*>(data);
    if (b.refused) return;
    if (b.nodes.size() >= MaxNodes) return b.Stop();
    Node node;
    const std::string_view full(name);
    const auto sep = full.rfind(kNamespaceSeparator);
    if (sep == std::string_view::npos) {
      node.LocalName = full;
    } else {
      node.Namespace = full.substr(0, sep);
      node.LocalName = full.substr(sep + 1);
    }
    // The index is taken before the push, so it is the one the new node is about to get.
    b.open.push_back(static_cast<std::uint32_t>(b.nodes.size()));
    b.nodes.push_back(std::move(node));
  }

  static void OnEnd(void* data, const XML_Char*) {
    auto& b = *static_cast<Builder*>(data);
    if (b.refused || b.open.empty()) return;
    // All descendants have been added by now, so the size is one past the last. For
    // "<a>x<b/>y</a>" the nodes are a, x, b, y with End 4, 2, 3, 4.
    b.nodes[b.open.back()].End = static_cast<std::uint32_t>(b.nodes.size());
    b.open.pop_back();
  }

  static void OnText(void* data, const XML_Char* s, int len) {
    auto& b = *static_cast<Builder*>(data);
    if (b.refused || b.open.empty() || len <= 0) return;
    // Runs split by expat (buffer ends, entity references, CDATA edges) join into one node.
    if (!b.nodes.empty() && b.nodes.back().IsText && b.nodes.back().End == 0) {
      b.nodes.back().Text.append(s, static_cast<std::size_t>(len));
      return;
    }
    if (b.nodes.size() >= MaxNodes) return b.Stop();
    Node node;
    node.IsText = true;
    node.Text.assign(s, static_cast<std::size_t>(len));
    b.nodes.push_back(std::move(node));
  }

  // Closes the pending text run so that a later run starts a new node.
  static void CloseText(Builder& b) {
    if (!b.nodes.empty() && b.nodes.back().IsText && b.nodes.back().End == 0)
      b.nodes.back().End = static_cast<std::uint32_t>(b.nodes.size());
  }

  static void OnStartWithText(void* data, const XML_Char* name, const XML_Char** atts) {
    // Must come before OnStart, because CloseText looks only at the last node and the new element
    // would hide the text run.
    CloseText(*static_cast<Builder*>(data));
    OnStart(data, name, atts);
  }

  static void OnEndWithText(void* data, const XML_Char* name) {
    CloseText(*static_cast<Builder*>(data));
    OnEnd(data, name);
  }

  static void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Builder*>(data)->Stop();
  }

  static void OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                           const XML_Char*, const XML_Char*) {
    static_cast<Builder*>(data)->Stop();
  }
};

std::optional<XmlDocument> XmlDocument::Load(std::string_view text) {
  // Comes first, so that the length is bounded before it is narrowed to int for XML_Parse.
  if (text.size() > MaxBytes) return std::nullopt;
  ParserPtr parser(XML_ParserCreateNS("UTF-8", kNamespaceSeparator));
  if (!parser) return std::nullopt;

  Builder builder;
  builder.parser = parser.get();
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), &Builder::OnStartWithText, &Builder::OnEndWithText);
  XML_SetCharacterDataHandler(parser.get(), &Builder::OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), &Builder::OnDoctype);
  XML_SetEntityDeclHandler(parser.get(), &Builder::OnEntityDecl);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // XML_TRUE marks this as the whole input, so a document that breaks off early is an error.
  const auto status = XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
  if (builder.refused || status != XML_STATUS_OK || builder.nodes.empty() || !builder.open.empty()) return std::nullopt;
  Builder::CloseText(builder);

  XmlDocument doc;
  doc.nodes_ = std::move(builder.nodes);
  return doc;
}

std::string_view XmlElement::LocalName() const { return doc_->nodes_[index_].LocalName; }

std::string_view XmlElement::NamespaceUri() const { return doc_->nodes_[index_].Namespace; }

std::vector<XmlElement> XmlElement::Children() const {
  std::vector<XmlElement> out;
  const auto& nodes = doc_->nodes_;
  // Jumping to End skips a child's whole subtree. It also steps over text nodes, and an End left
  // at 0 would send the loop backwards.
  for (std::uint32_t i = index_ + 1; i < nodes[index_].End; i = nodes[i].End) {
    if (!nodes[i].IsText) out.push_back(XmlElement(doc_, i));
  }
  return out;
}

std::optional<XmlElement> XmlElement::FirstChild(std::string_view localName) const {
  const auto& nodes = doc_->nodes_;
  for (std::uint32_t i = index_ + 1; i < nodes[index_].End; i = nodes[i].End) {
    if (!nodes[i].IsText && nodes[i].LocalName == localName) return XmlElement(doc_, i);
  }
  return std::nullopt;
}

std::vector<XmlElement> XmlElement::Descendants() const {
  std::vector<XmlElement> out;
  const auto& nodes = doc_->nodes_;
  // Goes up by one instead of jumping to End, so nested elements are included, in document order.
  for (std::uint32_t i = index_ + 1; i < nodes[index_].End; ++i) {
    if (!nodes[i].IsText) out.push_back(XmlElement(doc_, i));
  }
  return out;
}

// Joins the text at all depths without separators: "<a>x<b>y</b></a>" gives "xy".
std::string XmlElement::Text() const {
  std::string out;
  const auto& nodes = doc_->nodes_;
  for (std::uint32_t i = index_ + 1; i < nodes[index_].End; ++i) {
    if (nodes[i].IsText) out += nodes[i].Text;
  }
  return out;
}

}  // namespace Halvorn::Client::Parsing
