/*
 * Checks a workspace's Swift sources into a CheckReport and backs SwiftAdapter's scaffold and
 * static_check. When a swiftc answering --version is found, it runs -typecheck over all files and
 * turns the error lines on stderr into issues; otherwise it falls back to a structural scan. The
 * scan first tokenizes each file and gathers declared types, their members and generic parameter
 * names from all files into one symbol table. It then checks every file for duplicate
 * declarations, unbalanced brackets, undeclared types, unknown members or init labels, and
 * literals of the wrong kind. Names in the built-in table are skipped as type references.
 */
#include "kestro/swift_check.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kestro/fsutil.hpp"
#include "kestro/static_check.hpp"
#include "kestro/platform.hpp"
#include "kestro/scaffold.hpp"
#include "kestro/text.hpp"

namespace kestro {
namespace static_check {
namespace fs = std::filesystem;

// ---- built-in type names -----------------------------------------------------

namespace {

// Byte order, so a binary search finds a name; nothing is built at run time.
constexpr std::string_view kBuiltinTypes[] = {
    "AES", "AVAudioPlayer", "AVAudioSession", "AVPlayer", "AVPlayerItem", "AVPlayerLayer",
    "AccessibilityElement", "Actor", "Alamofire", "Alignment", "AngularGradient", "Animation", "Any",
    "AnyBidirectionalCollection", "AnyCancellable", "AnyCollection", "AnyGesture", "AnyHashable",
    "AnyIterator", "AnyKeyPath", "AnyObject", "AnyPublisher", "AnySequence", "AnyShape", "AnyView", "App",
    "AppStorage", "Array", "ArraySlice", "AsyncImage", "AsyncIteratorProtocol", "AsyncSequence",
    "AsyncStream", "AsyncThrowingStream", "AttributedString", "Axis", "BackgroundStyle",
    "BidirectionalCollection", "BinaryFloatingPoint", "BinaryInteger", "Binding", "Bool", "Bundle", "Button",
    "ButtonStyle", "ByteCountFormatter", "CALayer", "CC_SHA256", "CGAffineTransform", "CGBlendMode",
    "CGColor", "CGContext", "CGFloat", "CGImage", "CGPath", "CGPoint", "CGRect", "CGSize", "CLLocation",
    "CLLocationCoordinate2D", "CLLocationManager", "CMAltimeter", "CMMotionManager", "CMPedometer", "CVarArg",
    "Calendar", "Cancellable", "Canvas", "Capsule", "CaseIterable", "Character", "Chart",
    "CheckedContinuation", "Circle", "ClosedRange", "Codable", "Collection", "Color", "ColorPicker",
    "ColorScheme", "Comparable", "ContentUnavailableView", "ContiguousArray", "ControlGroup",
    "ControlGroupStyle", "ControlSize", "CoordinateSpace", "CoreMotion", "CornerRadius",
    "CountableClosedRange", "CountableRange", "CryptoKit", "CurrentValueSubject", "CustomStringConvertible",
    "Data", "Date", "DateComponents", "DateComponentsFormatter", "DateFormatter", "DateInterval",
    "DateIntervalFormatter", "DatePicker", "DatePickerStyle", "Decimal", "Decodable", "Dictionary",
    "Dimension", "DisclosureGroup", "DispatchGroup", "DispatchPredicate", "DispatchQueue",
    "DispatchSemaphore", "DispatchSource", "DispatchTime", "DispatchWorkItem", "Divider", "Double",
    "DragGesture", "DynamicProperty", "EdgeInsets", "Ellipse", "EmptyView", "Encodable", "Environment",
    "EnvironmentKey", "EnvironmentObject", "EnvironmentValues", "Equatable", "Error", "ExclusiveGesture",
    "ExpressibleByArrayLiteral", "ExpressibleByBooleanLiteral", "ExpressibleByDictionaryLiteral",
    "ExpressibleByFloatLiteral", "ExpressibleByIntegerLiteral", "ExpressibleByNilLiteral",
    "ExpressibleByStringLiteral", "FetchDescriptor", "FileHandle", "FileManager", "FillStyle",
    "FixedWidthInteger", "Float", "FloatingPoint", "FocusState", "FocusedBinding", "FocusedValue", "Font",
    "FontDesign", "FontWeight", "ForEach", "ForegroundStyle", "Form", "FormStyle", "Formatter", "Future",
    "Gauge", "GaugeStyle", "GeometryEffect", "GeometryProxy", "GeometryReader", "Gesture", "GestureMask",
    "GestureState", "Gradient", "GradientStop", "Grid", "GridRow", "Group", "GroupBox", "HMAC", "HStack",
    "HTTPURLResponse", "Hashable", "Hasher", "HierarchicalShapeStyle", "HorizontalAlignment",
    "ISO8601DateFormatter", "Identifiable", "Image", "ImageResizingMode", "ImageScale", "IndexPath",
    "IndexSet", "InputStream", "InsettableShape", "Inspector", "Int", "Int16", "Int32", "Int64", "Int8",
    "IteratorProtocol", "JSONDecoder", "JSONEncoder", "JSONSerialization", "Just", "KeyPath", "Kingfisher",
    "Label", "LabelStyle", "LazyHGrid", "LazyHStack", "LazySequenceProtocol", "LazyVGrid", "LazyVStack",
    "LinearGradient", "Link", "List", "ListFormatter", "ListStyle", "Locale", "LocalizedStringKey",
    "LongPressGesture", "MKAnnotationView", "MKCoordinateRegion", "MKCoordinateSpan", "MKLocalSearch",
    "MKLocalSearchRequest", "MKMapItem", "MKMapView", "MKMarkerAnnotationView", "MKPlacemark",
    "MKPointAnnotation", "MagnificationGesture", "MagnifyGesture", "MainActor", "ManagedBuffer", "Map",
    "MapCameraPosition", "MapKit", "Material", "Measurement", "MeasurementFormatter", "Menu", "MenuStyle",
    "Mirror", "Model", "ModelConfiguration", "ModelContainer", "ModelContext", "MultiDatePicker",
    "MutableCollection", "NSArray", "NSAttributedString", "NSData", "NSDate", "NSDictionary", "NSError",
    "NSFetchRequest", "NSIndexSet", "NSLayoutConstraint", "NSManagedObject", "NSManagedObjectContext",
    "NSMutableAttributedString", "NSNumber", "NSObject", "NSOrderedSet", "NSPersistentContainer",
    "NSPredicate", "NSRange", "NSRegularExpression", "NSSet", "NSSortDescriptor", "NSString", "NSURL",
    "NSUUID", "NSValue", "NWConnection", "NWEndpoint", "NWListener", "NWPathMonitor", "Namespace",
    "NavigationLink", "NavigationLinkStyle", "NavigationSplitView", "NavigationStack", "NavigationView",
    "Network", "Never", "Notification", "NotificationCenter", "Nuke", "NumberFormatter", "Numeric",
    "ObservableObject", "ObservedObject", "OpaquePointer", "Operation", "OperationQueue", "Optional",
    "OutputStream", "PHAsset", "PHImageManager", "PHPickerResult", "PHPickerViewController", "PartialKeyPath",
    "PartialRangeFrom", "PartialRangeThrough", "PartialRangeUpTo", "PassthroughSubject", "Path",
    "PersistentModel", "PersonNameComponents", "PersonNameComponentsFormatter", "Picker", "PickerStyle",
    "Pipe", "PreferenceKey", "PresentationStyle", "Preview", "PreviewDevice", "PreviewLayout",
    "PreviewProvider", "PrimitiveButtonStyle", "Process", "ProgressView", "ProgressViewStyle",
    "PropertyListDecoder", "PropertyListEncoder", "PropertyListSerialization", "Published", "Publisher",
    "Purchases", "RadialGradient", "RandomAccessCollection", "Range", "RangeExpression",
    "RangeReplaceableCollection", "RawRepresentable", "Rectangle", "ReferenceWritableKeyPath",
    "RelativeDateTimeFormatter", "Result", "RevenueCat", "RotateGesture", "RotationGesture", "RoundedRect",
    "RoundedRectangle", "RunLoop", "SFSafariViewController", "SHA256", "SHA512", "SIMD2", "SIMD3", "SIMD4",
    "SKPayment", "SKPaymentQueue", "SKProduct", "SafeAreaRegions", "Scanner", "Scene", "ScenePhase",
    "SceneStorage", "ScrollView", "ScrollViewProxy", "ScrollViewReader", "ScrollViewStyle", "SecCertificate",
    "SecIdentity", "SecKey", "SecPolicy", "SecTrust", "Section", "SecureField", "Sendable", "Sequence",
    "SequenceGesture", "Set", "Shape", "ShapeStyle", "ShareLink", "SignedInteger", "SignedNumeric",
    "SimultaneousGesture", "Slider", "SliderStyle", "Spacer", "SpatialTapGesture", "State", "StateObject",
    "StaticString", "Stepper", "StepperStyle", "StoreKit", "Stream", "Stride", "Strideable", "String",
    "StringProtocol", "StrokeStyle", "Subject", "Subscriber", "Subscription", "Substring", "SwiftyJSON",
    "SymbolRenderingMode", "SymbolVariants", "SymmetricKey", "TabView", "TabViewStyle", "Table",
    "TableColumn", "TableStyle", "TapGesture", "Task", "TaskGroup", "Text", "TextAlignment",
    "TextCheckingResult", "TextEditor", "TextField", "TextFieldStyle", "Thread", "ThrowingTaskGroup",
    "TimeInterval", "TimeZone", "TimelineView", "Timer", "Toggle", "ToggleStyle", "ToolbarContent",
    "ToolbarContentBuilder", "ToolbarItem", "ToolbarItemGroup", "ToolbarItemPlacement", "Transition",
    "UIActivityViewController", "UIAlertAction", "UIAlertController", "UIApplication", "UIButton",
    "UICollectionView", "UICollectionViewCell", "UIColor", "UIContextMenuConfiguration",
    "UIDocumentPickerDelegate", "UIDocumentPickerViewController", "UIEdgeInsets", "UIFont", "UIImage",
    "UIImagePickerController", "UIImageView", "UILabel", "UINavigationController", "UIScreen",
    "UISheetPresentationController", "UIStackView", "UITabBarController", "UITableView", "UITableViewCell",
    "UIView", "UIViewController", "UIViewControllerRepresentable", "UIViewRepresentable", "UIWindow", "UInt",
    "UInt16", "UInt32", "UInt64", "UInt8", "UNCalendarNotificationTrigger", "UNMutableNotificationContent",
    "UNNotificationContent", "UNNotificationRequest", "UNNotificationTrigger",
    "UNTimeIntervalNotificationTrigger", "UNUserNotificationCenter", "URL", "URLComponents", "URLQueryItem",
    "URLRequest", "URLResponse", "URLSession", "UUID", "UnevenRoundedRectangle", "UnicodeScalar", "Unit",
    "UnitAngle", "UnitConverter", "UnitDuration", "UnitElectricCurrent", "UnitEnergy", "UnitFrequency",
    "UnitIlluminance", "UnitInformationStorage", "UnitLength", "UnitMass", "UnitPoint", "UnitPower",
    "UnitPressure", "UnitSpeed", "UnitTemperature", "UnitVolume", "UnsafeBufferPointer", "UnsafeContinuation",
    "UnsafeMutableBufferPointer", "UnsafeMutablePointer", "UnsafeMutableRawPointer", "UnsafePointer",
    "UnsafeRawPointer", "UnsignedInteger", "UserDefaults", "VStack", "VerticalAlignment", "View",
    "ViewModifier", "Void", "WKNavigationDelegate", "WKWebView", "WKWebViewConfiguration", "WeatherKit",
    "WindowGroup", "WritableKeyPath", "XMLDocument", "XMLParser", "ZStack",
};
constexpr std::size_t kBuiltinCount = std::size(kBuiltinTypes);
// Pins the table size, so adding or removing a name also means updating this count.
static_assert(kBuiltinCount == 517);

// Runs at compile time: each name must sort strictly after the one before. That keeps
// binary_search valid and rules out duplicates. For example, "AES" precedes "AVAudioPlayer"
// because 'E' < 'V'.
constexpr bool builtins_sorted() {
  for (std::size_t i = 1; i < kBuiltinCount; ++i) {
    if (!(kBuiltinTypes[i - 1] < kBuiltinTypes[i])) return false;
  }
  return true;
}
static_assert(builtins_sorted());

}  // namespace

// 3 and 33 are the lengths of the shortest and longest entries, such as "Int" and
// "UNTimeIntervalNotificationTrigger", so other lengths skip the search. Matching is exact and
// case-sensitive.
bool is_builtin_type(std::string_view name) {
  if (name.size() < 3 || name.size() > 33) return false;
  return std::binary_search(std::begin(kBuiltinTypes), std::end(kBuiltinTypes), name);
}

// ---- tokens --------------------------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }
// Reads the integer part of a number and thus also takes the letters a–f, so "1e5" becomes one
// token without entering the fraction branch.
bool is_hex_or_underscore(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == '_';
}
bool is_digit_or_underscore(char c) { return is_digit(c) || c == '_'; }

}  // namespace

// Turns source text into tokens stamped with line numbers, dropping whitespace and comments. A
// string literal becomes a String token with no text, so brackets and words inside it never reach
// the checks. Identifiers are ASCII letters, digits and underscores. Any other byte, including
// each byte of a non-ASCII character, becomes its own one-character Punct token.
std::vector<Token> tokenize_swift(std::string_view s) {
  std::vector<Token> out;
  std::uint64_t line = 1;
  std::size_t i = 0;
  const std::size_t n = s.size();
  // Line feeds in [from, to) count towards the line number.
  const auto count_lines = [&](std::size_t from, std::size_t to) {
    line += static_cast<std::uint64_t>(std::count(s.begin() + static_cast<std::ptrdiff_t>(from),
                                                  s.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
  };
  while (i < n) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '\n') {
      ++line;
      ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      // Stops at the newline itself, leaving it for the next pass to count.
      const auto nl = s.find('\n', i + 2);
      i = nl == std::string_view::npos ? n : nl;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const auto close = s.find("*/", i + 2);
      const std::size_t end = close == std::string_view::npos ? n : close + 2;
      count_lines(i, end);
      i = end;
    } else if (c == '"') {
      std::size_t end;
      // A triple-quoted literal ends at the next triple quote, or at the end of input if there is
      // none.
      if (s.substr(i, 3) == "\"\"\"") {
        const auto close = s.find("\"\"\"", i + 3);
        end = close == std::string_view::npos ? n : close + 3;
        count_lines(i, end);
      } else {
        // An unterminated single-line string takes the rest of the input.
        end = n;
        for (std::size_t j = i + 1; j < n; ++j) {
          if (s[j] == '\\') {
            ++j;  // an escaped line feed is not counted
          } else if (s[j] == '"') {
            end = j + 1;
            break;
          } else if (s[j] == '\n') {
            ++line;
          }
        }
      }
      // The token carries the line on which the literal ends, because the lines inside it were
      // counted first.
      out.push_back({TokenKind::String, 0, {}, line});
      i = end;
    } else if (is_digit(c)) {
      std::size_t j = i;
      while (j < n && is_hex_or_underscore(s[j])) ++j;
      // A fraction is taken only when a digit follows the dot: "3.14" is one token, while "1..<5"
      // yields Number "1" followed by Punct dots. An exponent is taken only if a digit follows the
      // optional sign; otherwise the 'e' starts the next token.
      if (j + 1 < n && s[j] == '.' && is_digit(s[j + 1])) {
        ++j;
        while (j < n && is_digit_or_underscore(s[j])) ++j;
        if (j < n && (s[j] == 'e' || s[j] == 'E')) {
          std::size_t k = j + 1;
          if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
          if (k < n && is_digit(s[k])) {
            while (k < n && is_digit_or_underscore(s[k])) ++k;
            j = k;
          }
        }
      }
      out.push_back({TokenKind::Number, 0, std::string(s.substr(i, j - i)), line});
      i = j;
    } else if (is_ident_start(c)) {
      std::size_t j = i;
      while (j < n && is_ident_char(s[j])) ++j;
      out.push_back({TokenKind::Identifier, 0, std::string(s.substr(i, j - i)), line});
      i = j;
    } else if (c == '-' && i + 1 < n && s[i + 1] == '>') {
      out.push_back({TokenKind::Arrow, 0, {}, line});
      i += 2;
    } else {
      out.push_back({TokenKind::Punct, c, {}, line});
      ++i;
    }
  }
  return out;
}

// ---- structural scan -------------------------------------------------------------

namespace {

// Records one declaration of a type name, used only to find duplicates.
struct DeclSite {
  std::string file;
  std::vector<std::string> scope;  // enclosing type bodies, outermost first
  // The keyword directly before the declaring word, or "internal".
  std::string access;
  std::uint64_t line = 0;
};

// Built from all files before any file is checked. declared holds every name declared by class,
// struct, enum, protocol, typealias or extension. member_checked holds the names whose bodies are
// scanned for members, which is all of these except typealias. members maps a type to the names
// after let, var, func or case directly in its body.
struct SymTable {
  std::set<std::string, std::less<>> declared;
  std::set<std::string, std::less<>> member_checked;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> members;
  std::map<std::string, std::vector<DeclSite>, std::less<>> sites;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> generics;  // by file

  // Declared types count in every file. Generic parameter names count only in the file that
  // declared them, but anywhere in that file.
  bool is_declared(std::string_view file, std::string_view name) const {
    if (declared.contains(name)) return true;
    auto it = generics.find(file);
    return it != generics.end() && it->second.contains(name);
  }
  bool has_member(std::string_view type, std::string_view member) const {
    auto it = members.find(type);
    return it != members.end() && it->second.contains(member);
  }
};

// Bounds-checked views of a token list.
class Tokens {
 public:
  // Keeps a reference, so the token vector must outlive the view.
  explicit Tokens(const std::vector<Token>& t) : t_(t) {}
  std::size_t size() const { return t_.size(); }
  const Token& operator[](std::size_t i) const { return t_[i]; }
  bool punct(std::size_t i, char c) const { return i < t_.size() && t_[i].kind == TokenKind::Punct && t_[i].ch == c; }
  bool ident(std::size_t i) const { return i < t_.size() && t_[i].kind == TokenKind::Identifier; }
  bool word(std::size_t i, std::string_view w) const { return ident(i) && t_[i].text == w; }
  bool arrow(std::size_t i) const { return i < t_.size() && t_[i].kind == TokenKind::Arrow; }

 private:
  const std::vector<Token>& t_;
};

// Tests for an ASCII uppercase first letter, which the checks use to tell type names from variable
// names.
bool starts_upper(std::string_view s) { return !s.empty() && s.front() >= 'A' && s.front() <= 'Z'; }

// A declared type outside these three lists is never compared against a literal.
bool is_numeric_type(std::string_view t) {
  static constexpr std::string_view kNames[] = {"Int",    "Int8",    "Int16",   "Int32",  "Int64",   "UInt",
                                                "UInt8",  "UInt16",  "UInt32",  "UInt64", "Float",   "Float32",
                                                "Float64", "Double", "CGFloat", "Decimal", "NSNumber", "TimeInterval"};
  return std::find(std::begin(kNames), std::end(kNames), t) != std::end(kNames);
}

bool is_string_type(std::string_view t) {
  static constexpr std::string_view kNames[] = {"String",    "NSString",     "Substring",
                                                "Character", "StaticString", "StringProtocol"};
  return std::find(std::begin(kNames), std::end(kNames), t) != std::end(kNames);
}

bool is_bool_type(std::string_view t) { return t == "Bool" || t == "ObjCBool" || t == "DarwinBoolean"; }

// "<T: A, U>" after token k+... : every parameter name counts as declared in
// the file.
void register_generic_params(const std::string& file, const Tokens& t, std::size_t k, SymTable& sym) {
  if (!t.punct(k + 1, '<')) return;
  bool expecting = true;
  for (std::size_t j = k + 2; j < t.size(); ++j) {
    if (t.ident(j)) {
      if (expecting) sym.generics[file].insert(t[j].text);
      expecting = false;
    } else if (t.punct(j, ':') || t.punct(j, '&')) {
      expecting = false;
    } else if (t.punct(j, ',') || t.punct(j, '<')) {
      expecting = true;
    } else if (t.punct(j, '>')) {
      return;
    }
  }
}

// Only the single token before the declaring keyword is examined; anything else yields "internal".
std::string_view access_word(const Tokens& t, std::size_t i) {
  static constexpr std::string_view kWords[] = {"open", "public", "private", "package", "fileprivate"};
  if (i > 0 && t.ident(i - 1)) {
    for (auto w : kWords) {
      if (t[i - 1].text == w) return w;
    }
  }
  return "internal";
}

// pending is set at a type or extension name and consumed by the next '{', so that brace opens the
// type's body. Any other brace (function, closure, control flow) pushes an empty entry, so let and
// var inside a method are not recorded as members. Example: "struct A { var x; func f() { let y }
// }" gives members[A] = {x, f}.
void collect_symbols_in(const FileUnit& unit, SymTable& sym) {
  const Tokens t(unit.tokens);
  std::vector<std::optional<std::string>> scopes;  // one entry per open "{"
  std::optional<std::string> pending;              // the type whose body brace comes next
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t.punct(i, '{')) {
      scopes.push_back(std::move(pending));
      pending.reset();
      continue;
    }
    if (t.punct(i, '}')) {
      if (!scopes.empty()) scopes.pop_back();
      continue;
    }
    if (!t.ident(i)) continue;
    const std::string& w = t[i].text;
    if (w == "let" || w == "var" || w == "func" || w == "case") {
      // Only the identifier right after the keyword is recorded, and only when the innermost open
      // brace is a type body.
      if (!scopes.empty() && scopes.back() && t.ident(i + 1)) sym.members[*scopes.back()].insert(t[i + 1].text);
      // A function's generic parameters count as declared throughout the file.
      if (w == "func") register_generic_params(unit.path, t, i + 1, sym);
    } else if ((w == "class" || w == "struct" || w == "enum" || w == "protocol" || w == "typealias") &&
               t.ident(i + 1)) {
      const std::string& name = t[i + 1].text;
      sym.declared.insert(name);
      // The scope path lists only enclosing type bodies; empty entries from other braces are
      // skipped.
      DeclSite site{unit.path, {}, std::string(access_word(t, i)), t[i].line};
      for (const auto& s : scopes) {
        if (s) site.scope.push_back(*s);
      }
      sym.sites[name].push_back(std::move(site));
      // A typealias has no body, so it gets a site but never becomes pending or member-checked,
      // and members used through an alias are not questioned.
      if (w != "typealias") {
        sym.member_checked.insert(name);
        pending = name;
      }
      register_generic_params(unit.path, t, i + 1, sym);
    } else if (w == "extension" && t.ident(i + 1)) {
      sym.declared.insert(t[i + 1].text);
      sym.member_checked.insert(t[i + 1].text);
      pending = t[i + 1].text;
    }
  }
}

std::vector<CheckIssue> duplicate_issues(const SymTable& sym) {
  std::vector<CheckIssue> issues;
  // std::map already iterates names in byte order.
  for (const auto& [name, sites] : sym.sites) {
    std::vector<std::pair<std::string, std::vector<const DeclSite*>>> groups;
    for (const auto& site : sites) {
      std::string key;
      if (!site.scope.empty()) {
        key = "scope:";
        for (std::size_t i = 0; i < site.scope.size(); ++i) {
          if (i) key += '.';
          key += site.scope[i];
        }
      } else if (site.access == "private" || site.access == "fileprivate") {
        key = "file:" + site.file;
      } else {
        key = "scope:";
      }
      // Groups stay in first-seen order, so issues for a name follow the order its sites were
      // collected.
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
      if (it == groups.end()) {
        groups.push_back({std::move(key), {&site}});
      } else {
        it->second.push_back(&site);
      }
    }
    for (const auto& [key, group] : groups) {
      if (group.size() < 2) continue;
      std::string where;
      for (const auto* s : group) {
        if (!where.empty()) where += ", ";
        where += fmt::format("{}:{}", s->file, s->line);
      }
      // Each duplicate group is reported once, at its first site.
      issues.push_back({group.front()->file, group.front()->line, "duplicate_declaration",
                        fmt::format("type '{}' is declared in multiple places: {}", name, where)});
    }
  }
  return issues;
}

// Keeps a stack of open brackets. A closer that does not match the top still pops it, so "( ]"
// yields one mismatch and nothing unclosed. Openers left at the end are reported at their own
// lines. Angle brackets are not tracked.
void bracket_issues(const FileUnit& unit, std::vector<CheckIssue>& issues) {
  std::vector<std::pair<char, std::uint64_t>> open;
  for (const auto& tok : unit.tokens) {
    if (tok.kind != TokenKind::Punct) continue;
    const char c = tok.ch;
    if (c == '(' || c == '[' || c == '{') {
      open.emplace_back(c, tok.line);
      continue;
    }
    const char expected = c == ')' ? '(' : c == ']' ? '[' : c == '}' ? '{' : 0;
    if (!expected) continue;
    if (open.empty()) {
      issues.push_back({unit.path, tok.line, "bracket_mismatch", fmt::format("unmatched closing '{}'", c)});
      continue;
    }
    const char top = open.back().first;
    open.pop_back();
    if (top != expected) {
      issues.push_back(
          {unit.path, tok.line, "bracket_mismatch", fmt::format("closing '{}' mismatches open '{}'", c, top)});
    }
  }
  for (const auto& [c, line] : open) {
    issues.push_back({unit.path, line, "bracket_mismatch", fmt::format("unclosed '{}'", c)});
  }
}

CheckIssue undeclared(const std::string& file, std::uint64_t line, std::string_view type) {
  return {file, line, "undeclared_type", fmt::format("reference to undeclared type '{}'", type)};
}

// "Foo.self" is always accepted. An undeclared type yields an undeclared_type issue instead of a
// member check. A type that is declared but not member-checked, such as a typealias or generic
// parameter, accepts any member.
void check_member_ref(const std::string& file, std::string_view type, std::string_view member, std::uint64_t line,
                      const SymTable& sym, std::vector<CheckIssue>& issues) {
  if (member == "self") return;
  if (!sym.is_declared(file, type)) {
    issues.push_back(undeclared(file, line, type));
    return;
  }
  if (!sym.member_checked.contains(type) || sym.has_member(type, member)) return;
  issues.push_back({file, line, "unknown_member", fmt::format("type '{}' has no member '{}'", type, member)});
}

// Only uppercase, non-built-in identifiers are examined. "Foo.bar" goes to the member check.
// Otherwise the name is reported only in a type position: followed by '(' or preceded by ':', '[',
// '->', "as", "as?" or "as!". So "let v: Widget" and "Widget()" are checked, while "class Widget"
// or "<Widget>" are not.
void type_reference_issues(const FileUnit& unit, const SymTable& sym, std::vector<CheckIssue>& issues) {
  const Tokens t(unit.tokens);
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (!t.ident(k) || !starts_upper(t[k].text) || is_builtin_type(t[k].text)) continue;
    const std::string& name = t[k].text;
    if (t.punct(k + 1, '.') && t.ident(k + 2)) {
      check_member_ref(unit.path, name, t[k + 2].text, t[k].line, sym, issues);
      ++k;  // the member name is looked at next
      continue;
    }
    bool type_position;
    if (t.punct(k + 1, '(')) {
      type_position = true;
    } else if (k == 0) {
      type_position = false;
    } else {
      const std::size_t p = k - 1;
      type_position = t.punct(p, ':') || t.punct(p, '[') || t.arrow(p) || t.word(p, "as") ||
                      ((t.punct(p, '?') || t.punct(p, '!')) && p > 0 && t.word(p - 1, "as"));
    }
    if (type_position && !sym.is_declared(unit.path, name)) issues.push_back(undeclared(unit.path, t[k].line, name));
  }
}

// Works in two passes. The first maps lowercase let/var names to the declared type written right
// after ':' or '=', so "var w: Widget" and "let w = Widget(" both map w to Widget. The map covers
// the whole file regardless of scope, and a later declaration of the same name overwrites an
// earlier one. The second pass checks "w.member" against Widget, and the argument labels of calls
// like "Widget(...)".
void variable_and_init_issues(const FileUnit& unit, const SymTable& sym, std::vector<CheckIssue>& issues) {
  const Tokens t(unit.tokens);
  std::map<std::string, std::string, std::less<>> variables;
  // The bound guarantees that index i + 3 exists.
  for (std::size_t i = 0; i + 3 < t.size(); ++i) {
    if (!(t.word(i, "let") || t.word(i, "var")) || !t.ident(i + 1) || starts_upper(t[i + 1].text)) continue;
    if ((t.punct(i + 2, ':') || t.punct(i + 2, '=')) && t.ident(i + 3) && sym.is_declared(unit.path, t[i + 3].text)) {
      variables[t[i + 1].text] = t[i + 3].text;
    }
  }
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (!t.ident(k)) continue;
    const std::string& name = t[k].text;
    if (!starts_upper(name)) {
      // A lowercase name followed by '.' always skips the dot, whether or not it is a known
      // variable.
      if (t.punct(k + 1, '.') && k + 2 < t.size()) {
        auto it = variables.find(name);
        if (it != variables.end() && t.ident(k + 2)) {
          check_member_ref(unit.path, it->second, t[k + 2].text, t[k].line, sym, issues);
        }
        ++k;  // continue at the member name
      }
      continue;
    }
    // Labels are checked only for declared, member-checked, non-built-in types followed by '('.
    if (is_builtin_type(name) || !t.punct(k + 1, '(') || !sym.is_declared(unit.path, name) ||
        !sym.member_checked.contains(name)) {
      continue;
    }
    // Labels of the call's own argument list, not of nested calls,
    // closures or collection literals.
    int parens = 1, brackets = 0, braces = 0;
    // parens starts at 1 for the '(' at k + 1, and the loop ends at its matching ')'. Bracket and
    // brace depths are clamped at zero.
    for (std::size_t j = k + 2; j < t.size(); ++j) {
      if (t[j].kind == TokenKind::Punct) {
        switch (t[j].ch) {
          case '(': ++parens; break;
          case ')': --parens; break;
          case '[': ++brackets; break;
          case ']': brackets = std::max(0, brackets - 1); break;
          case '{': ++braces; break;
          case '}': braces = std::max(0, braces - 1); break;
          default: break;
        }
        if (parens == 0) break;
        continue;
      }
      // A label is an identifier at depth one, right after '(' or ',' and followed by ':'.
      // Example: "Widget(title: t, count: 2)" checks title and count against Widget's members.
      if (t.ident(j) && parens == 1 && brackets == 0 && braces == 0 && (t.punct(j - 1, '(') || t.punct(j - 1, ',')) &&
          t.punct(j + 1, ':') && !sym.has_member(name, t[j].text)) {
        issues.push_back({unit.path, t[j].line, "unknown_member_label",
                          fmt::format("type '{}' has no member '{}' (init argument label)", name, t[j].text)});
      }
    }
  }
}

// Matches "let/var name: Type = x", or the same with "Type?" or "Type!", where Type belongs to one
// of the three families. It compares that family with the kind of the single token x. Example: let
// n: Int = "5" gives Numeric against String, so type_mismatch is reported at the literal's line.
// Anything but a bare number, string, true or false is skipped, including negative numbers, nil
// and calls. A Double given an integer literal passes, since both are Numeric.
void literal_issues(const FileUnit& unit, std::vector<CheckIssue>& issues) {
  const Tokens t(unit.tokens);
  enum class Family { Numeric, String, Bool };
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!(t.word(i, "let") || t.word(i, "var")) || !t.ident(i + 1) || starts_upper(t[i + 1].text)) continue;
    if (!t.punct(i + 2, ':') || !t.ident(i + 3)) continue;
    const std::string& type = t[i + 3].text;
    Family family;
    if (is_numeric_type(type)) family = Family::Numeric;
    else if (is_string_type(type)) family = Family::String;
    else if (is_bool_type(type)) family = Family::Bool;
    else continue;
    std::size_t eq;
    if (t.punct(i + 4, '=')) eq = i + 4;
    else if ((t.punct(i + 4, '?') || t.punct(i + 4, '!')) && t.punct(i + 5, '=')) eq = i + 5;
    else continue;
    const std::size_t l = eq + 1;
    if (l >= t.size()) continue;
    Family literal;
    std::string_view word;
    if (t[l].kind == TokenKind::Number) literal = Family::Numeric, word = "numeric literal";
    else if (t[l].kind == TokenKind::String) literal = Family::String, word = "string literal";
    else if (t.word(l, "true") || t.word(l, "false")) literal = Family::Bool, word = "boolean literal";
    else continue;
    if (literal == family) continue;
    issues.push_back(
        {unit.path, t[l].line, "type_mismatch", fmt::format("type mismatch: cannot assign {} to '{}'", word, type)});
  }
}

}  // namespace

// Symbols from every unit are collected first so a type declared in one file resolves in another.
// Duplicates come next, then the four per-file checks, in unit order.
std::vector<CheckIssue> scan_swift(const std::vector<FileUnit>& units) {
  SymTable sym;
  for (const auto& u : units) collect_symbols_in(u, sym);
  std::vector<CheckIssue> issues = duplicate_issues(sym);
  for (const auto& u : units) {
    bracket_issues(u, issues);
    type_reference_issues(u, sym, issues);
    variable_and_init_issues(u, sym, issues);
    literal_issues(u, issues);
  }
  return issues;
}

// ---- compiler diagnostics -------------------------------------------------------

namespace {

// Removes any run of ':' and ' ' from the end, so "a.swift:3:5: " becomes "a.swift:3:5".
std::string_view strip_trailing_colons_and_blanks(std::string_view s) {
  while (!s.empty() && (s.back() == ':' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// Accepts digits with an optional leading '+'; empty, sign-only or other input gives nullopt. The
// test v > (UINT64_MAX - d) / 10 catches v * 10 + d exceeding the maximum before it happens, so
// "18446744073709551616" gives nullopt.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// Trace: "Sources/App/Foo.swift:12:5: error: cannot find 'x'" gives the message "cannot find 'x'"
// and the head "Sources/App/Foo.swift:12:5". That head splits into three parts, so line is 12 and
// file is "Foo.swift". A line with no location before "error:" gives nullopt.
std::optional<LocatedError> parse_error_line(std::string_view line) {
  const auto at = line.find("error:");
  if (at == std::string_view::npos) return std::nullopt;
  LocatedError e;
  e.message = std::string(text::trim(line.substr(at + 6)));
  std::string_view head = strip_trailing_colons_and_blanks(line.substr(0, at));
  // "x.m:1:9: fatal error: ..." — the severity word is not part of the
  // location; left in, the column would be read as the line.
  if (head.ends_with("fatal") && (head.size() == 5 || head[head.size() - 6] == ' ' || head[head.size() - 6] == ':')) {
    head = strip_trailing_colons_and_blanks(head.substr(0, head.size() - 5));
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto colon = head.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(head.substr(start));
      break;
    }
    parts.push_back(head.substr(start, colon - start));
    start = colon + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  const auto number = parse_unsigned(text::trim(parts[parts.size() - 2]));
  if (!number) return std::nullopt;
  e.line = *number;
  // The pointer difference is the line part's offset in head; subtracting one drops the colon
  // before it.
  const std::size_t file_end = static_cast<std::size_t>(parts[parts.size() - 2].data() - head.data()) - 1;
  const std::string_view file = head.substr(0, file_end);
  const auto sep = file.find_last_of("/\\");
  // Only the base name after the last '/' or '\' is kept.
  e.file = std::string(sep == std::string_view::npos ? file : file.substr(sep + 1));
  return e;
}

// Splits decoded output on '\n' and drops one '\r' before each newline. A trailing newline adds no
// empty last line, while blank lines in the middle are kept. Example: "a\r\nb\n" gives ["a", "b"].
std::vector<std::string> output_lines(std::string_view raw) {
  const std::string decoded = text::decode_lossy(raw);
  std::vector<std::string> lines;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

// ---- the workspace check ------------------------------------------------------------

namespace {

// Each report names the path that produced it: the fallback scan or the compiler.
constexpr std::string_view kFallbackEngine = "fallback-structural";
constexpr std::string_view kCompilerEngine = "swiftc-typecheck";

// Attached to every fallback report. It names the platform word and the KESTRO_SWIFTC variable for
// pointing at a toolchain.
std::string degrade_note() {
  return fmt::format(
      "本机无 Swift 工具链（{0}），如实降级到结构级扫描 + 字面量类型兼容性检查（fallback）：仅查括号配平、未声明类型引用、"
      "已知类型成员缺失、变量成员/初始化参数标签、重复声明、String→Int 类字面量类型不匹配；不做完整类型推导/协议一致性/"
      "泛型约束等语义检查——此类完整语义需 swiftc -typecheck（设 KESTRO_SWIFTC 指向 {0} Swift 工具链）或云端 Codemagic",
      platform::kPlatformWord);
}

}  // namespace

// tool, the KESTRO_SWIFTC variable name and "swiftc" are handed to choose_program to pick the
// compiler. A failure to list files gives a failed report under the fallback engine name.
CheckReport check_workspace_with(const fs::path& workspace, const std::optional<std::string>& tool) {
  auto files = scaffold::collect_swift_files(workspace);
  if (!files) {
    return CheckReport::failed(std::string(kFallbackEngine),
                               fmt::format("无法枚举工作区 .swift 文件: {}", files.error().display()));
  }
  const fs::path root = static_check::check_root(workspace);

  // A file that is not UTF-8 goes to the compiler like the others, which
  // judges its bytes; the scan, which cannot, reports it.
  std::vector<FileUnit> units;
  std::vector<CheckIssue> not_utf8;
  for (const auto& f : *files) {
    std::string rel = static_check::unit_path(root, f);
    auto bytes = fsutil::read_file(f);
    // A file that cannot be read is skipped, so it is neither compiled nor scanned.
    if (!bytes) continue;
    if (!text::is_valid_utf8(*bytes)) not_utf8.push_back(not_utf8_issue(rel, *bytes, "invalid_utf8"));
    units.push_back({std::move(rel), tokenize_swift(*bytes)});
  }
  // With no Swift files, the report completes empty under the fallback name without probing for a
  // compiler.
  if (units.empty()) return CheckReport::completed(std::string(kFallbackEngine), {});

  // Moves not_utf8 out, so this must run at most once; every call site returns its result. UTF-8
  // issues come first, then scan issues.
  const auto fallback = [&] {
    std::vector<CheckIssue> issues = std::move(not_utf8);
    auto scanned = scan_swift(units);
    issues.insert(issues.end(), std::make_move_iterator(scanned.begin()), std::make_move_iterator(scanned.end()));
    return CheckReport::completed(std::string(kFallbackEngine), std::move(issues), degrade_note());
  };
  const std::string program = choose_program(tool, "KESTRO_SWIFTC", "swiftc");
  // A compiler that does not answer --version sends the check to the fallback scan.
  if (!probe(program, "--version")) return fallback();

  ToolRun run;
  run.program = program;
  run.args.push_back("-typecheck");
  // Paths are rebuilt as root joined with each unit's relative path, so unit_path results must
  // resolve under root.
  for (const auto& u : units) run.args.push_back((root / u.path).string());
  run.timeout = check_timeout();
  auto out = run_tool(run);
  if (!out) {
    // A timeout gives a failed report under the compiler name, not a fallback. Any other launch
    // failure falls back to the scan.
    if (out.error().kind() == ErrorKind::Timeout) {
      return CheckReport::failed(std::string(kCompilerEngine), timeout_note("swiftc", run.timeout));
    }
    return fallback();
  }
  std::vector<CheckIssue> issues;
  // Only stderr is parsed, and lines without "error:", such as warnings and notes, are ignored.
  for (const auto& line : output_lines(out->err)) {
    if (auto e = parse_error_line(line)) issues.push_back({std::move(e->file), e->line, "swiftc_error", std::move(e->message)});
  }
  // A nonzero exit with no parseable error is reported as failed rather than clean. A nonzero exit
  // with issues completes with them; a zero exit with none completes clean.
  if (issues.empty() && out->exit_code != 0) {
    return CheckReport::failed(std::string(kCompilerEngine),
                               "swiftc 存在但 -typecheck 非零退出且无法解析诊断（可能缺 iOS SDK），诊断不可用");
  }
  return CheckReport::completed(std::string(kCompilerEngine), std::move(issues));
}

// Checks with no tool override.
CheckReport check_workspace(const fs::path& workspace) { return check_workspace_with(workspace, std::nullopt); }

}  // namespace static_check

// ---- the adapter ----------------------------------------------------------------------

Result<ScaffoldResponse> SwiftAdapter::scaffold(const std::filesystem::path& workspace,
                                                const ScaffoldRequest& request) const {
  // Only bundle_id is copied into the options. An assembly error is returned through TRY;
  // otherwise the output is moved into the response, with the pbxproj text becoming project_text.
  scaffold::ScaffoldOptions options;
  options.bundle_id = request.bundle_id;
  auto out = TRY(scaffold::assemble(request.project_name, workspace, request.manifest, options));
  ScaffoldResponse response;
  response.workspace = workspace;
  response.project_text = std::move(out.pbxproj_text);
  response.files = std::move(out.files);
  response.xcodeproj = std::move(out.xcodeproj);
  response.pbxproj = std::move(out.pbxproj);
  response.info_plist = std::move(out.info_plist);
  return response;
}

// Delegates to the workspace check, which picks swiftc or the structural scan.
CheckReport SwiftAdapter::static_check(const std::filesystem::path& workspace) const {
  return static_check::check_workspace(workspace);
}

}  // namespace kestro
