// English: the base table. Every other language copies it and redefines
// every key, so a key added here must be translated in each of them.
export const en = {
  // Header, navigation and toast
  mainNavigation: "Main navigation",
  yourProducts: "Your Products",
  explore: "Explore",
  language: "Language",
  settings: "Settings",
  dismiss: "Dismiss",

  // Category tabs and category names
  categories: "Categories",
  all: "All",
  standalones: "Standalones",
  instruments: "Instruments",
  effects: "Effects",
  soundLibraries: "Sound Libraries",
  standalone: "Standalone",
  instrument: "Instrument",
  effect: "Effect",
  soundLibrary: "Sound Library",

  // Product states, actions and operation phases
  installed: "Installed",
  incomplete: "Incomplete",
  notInstalled: "Not installed",
  updateAvailable: "Update available",
  updating: "Updating",
  queued: "Queued",
  selectedFormatsDetected: "Selected formats detected",
  formatsMissing: "One or more formats are missing",
  readyForDevice: "Ready for this device",
  newerVersionReady: "A newer version is ready",
  installingVerifiedFiles: "Installing verified files",
  waitingForOperation: "Waiting for the current operation",
  repair: "Repair",
  install: "Install",
  update: "Update",
  authorising: "Authorising installation",
  downloading: "Downloading signed installer",
  verifying: "Verifying installer",
  uninstalling: "Uninstalling",
  version: "Version {version}",
  formatsDetected: "{formats} detected",
  missingFormats: "Missing {formats}",
  systemInstallerFormats: "Select {formats} under Customize in Installer.",

  // Your Products view. The summary is a count sentence followed directly by
  // one fragment, so every fragment starts with its own blank.
  productCount: "{count} products on this device.",
  oneProduct: "1 product on this device.",
  updatesAvailable: " {count} updates available.",
  oneUpdateAvailable: " 1 update available.",
  repairsNeeded: " {count} installations need repair.",
  oneRepairNeeded: " 1 installation needs repair.",
  everythingCurrent: " Everything is current.",
  updateAll: "Update All",
  loadingProducts: "Loading your Kelvo catalogue…",
  exploreKelvo: "Explore Kelvo",
  noProductsInCategory: "There are no products in this category.",

  // Explore view
  availableProducts: "{count} available products",
  oneAvailableProduct: "1 available product",
  inYourTesk: "In your Tesk",

  // Product row, menu and details panel
  openDetails: "Open {product} details",
  productOptions: "{product} options",
  productDetails: "Product details",
  releaseNotes: "Release notes",
  uninstall: "Uninstall",
  closeDetails: "Close details",
  beta: "Beta",

  // Install permission dialog
  installPermissionTitle: "Automatic installation",
  installPermissionDescription:
    "Give Kelvo Tesk permission once to install and update plug-ins in the standard macOS locations.",
  installPermissionEnable: "Enable automatic installation",
  installPermissionWaiting:
    "In System Settings, allow Kelvo Tesk to run in the background. Tesk will continue the installation when you approve.",
  installPermissionOpenSettings: "Open System Settings",
  installPermissionFailed: "Automatic installation could not be enabled. Try again.",
  installPermissionCheckFailed: "Tesk could not check installation permissions. Try again.",
  pleaseWait: "Please wait…",
  cancel: "Cancel",

  // Error texts
  installPermissionApprovalRequired:
    "Allow Kelvo Tesk to run in the background in System Settings, then try the installation again.",
  installPermissionUnavailable:
    "The Kelvo Tesk installation service is unavailable. Reopen Kelvo Tesk and try again.",
  systemInstallerNotCompleted:
    "Installer closed before the Tesk could confirm the selected formats. You can try again.",
  requestThrottled: "Please wait a few seconds before trying again.",

  // Settings panel
  closeSettings: "Close settings",
  pluginFormats: "Plug-in formats",
  installDetectVst3: "Install and detect VST3 plug-ins.",
  installDetectAu: "Install and detect Audio Unit plug-ins.",
  locations: "Locations",
  customVst3Path: "Custom VST3 folder",
  customVst3Description: "Use a different VST3 location instead of the system default.",
  vst3Directory: "VST3 folder",
  contentPath: "Default content installation path",
  choosePath: "Choose {label}",
  teskUpdates: "Tesk updates",
  checkUpdates: "Check for Tesk updates",
  support: "Support",
  checkAutomatically: "Check automatically",
  checkAutomaticallyDescription: "Look for new Kelvo Tesk versions at launch and in the background.",
  installAutomatically: "Install automatically",
  installAutomaticallyDescription:
    "Download signed Tesk updates and restart when no installation or form is in progress. System permission may be required.",
  downloadAutomatically: "Download automatically",
  downloadAutomaticallyDescription: "Prepare signed Kelvo Tesk updates before asking to install them.",
  saveSettings: "Save settings",
  settingsSaved: "Settings saved.",

  // Self-update notice and restart layer
  teskUpdateFound: "Update available",
  teskUpdateDownloading: "Downloading update",
  teskUpdateReady: "Update ready",
  teskUpdateAutomaticRestart: "Kelvo Tesk will restart automatically.",
  teskUpdateWaitsForIdle: "Kelvo Tesk will restart when it’s free to update.",
  updatingTesk: "Updating Kelvo Tesk",
  teskUpdateReopening: "Kelvo Tesk will reopen automatically.",

  // Uninstall product dialog
  removeProduct: "Remove {product}?",
  removeDescription: "The selected plug-in formats will be removed from this computer.",
  removeCreativeData: "Remove creative data too",
  removeCreativeDataDescription: "Also delete local presets and product data. This cannot be undone.",
  removing: "Removing…",
  uninstalled: "{product} uninstalled.",

  // Uninstalling the application itself
  uninstallTesk: "Uninstall Kelvo Tesk",
  uninstallTeskQuestion: "Uninstall Kelvo Tesk?",
  uninstallTeskDescription:
    "Only the Kelvo Tesk application will be removed. Your installed products and creative data stay in place.",
  removingTesk: "Removing Tesk…",
} satisfies Record<string, string>;

/** A key of the string tables. */
export type StringKey = keyof typeof en;

/** One language's texts: every key, each a plain-text string. */
export type StringTable = Readonly<Record<StringKey, string>>;
