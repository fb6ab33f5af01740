import { en, type StringTable } from "./en";

// German (addressing the user as "Sie").
const texts: StringTable = {
  mainNavigation: "Hauptnavigation",
  yourProducts: "Ihre Produkte",
  explore: "Entdecken",
  language: "Sprache",
  settings: "Einstellungen",
  dismiss: "Schließen",

  categories: "Kategorien",
  all: "Alle",
  standalones: "Standalone-Apps",
  instruments: "Instrumente",
  effects: "Effekte",
  soundLibraries: "Sound-Bibliotheken",
  standalone: "Standalone-App",
  instrument: "Instrument",
  effect: "Effekt",
  soundLibrary: "Sound-Bibliothek",

  installed: "Installiert",
  incomplete: "Unvollständig",
  notInstalled: "Nicht installiert",
  updateAvailable: "Update verfügbar",
  updating: "Wird aktualisiert",
  queued: "In Warteschlange",
  selectedFormatsDetected: "Ausgewählte Formate erkannt",
  formatsMissing: "Ein oder mehrere Formate fehlen",
  readyForDevice: "Bereit für dieses Gerät",
  newerVersionReady: "Eine neuere Version ist verfügbar",
  installingVerifiedFiles: "Geprüfte Dateien werden installiert",
  waitingForOperation: "Wartet auf den laufenden Vorgang",
  repair: "Reparieren",
  install: "Installieren",
  update: "Aktualisieren",
  authorising: "Installation wird autorisiert",
  downloading: "Signiertes Installationsprogramm wird geladen",
  verifying: "Installationsprogramm wird geprüft",
  uninstalling: "Wird deinstalliert",
  version: "Version {version}",
  formatsDetected: "Erkannte Formate: {formats}",
  missingFormats: "Fehlende Formate: {formats}",
  systemInstallerFormats: "Wählen Sie im Installationsprogramm unter „Anpassen“ {formats} aus.",

  productCount: "{count} Produkte auf diesem Gerät.",
  oneProduct: "1 Produkt auf diesem Gerät.",
  updatesAvailable: " {count} Updates verfügbar.",
  oneUpdateAvailable: " 1 Update verfügbar.",
  repairsNeeded: " {count} Installationen müssen repariert werden.",
  oneRepairNeeded: " 1 Installation muss repariert werden.",
  everythingCurrent: " Alles ist auf dem neuesten Stand.",
  updateAll: "Alle aktualisieren",
  loadingProducts: "Ihr Kelvo-Katalog wird geladen…",
  exploreKelvo: "Kelvo entdecken",
  noProductsInCategory: "In dieser Kategorie gibt es keine Produkte.",

  availableProducts: "{count} verfügbare Produkte",
  oneAvailableProduct: "1 verfügbares Produkt",
  inYourTesk: "In Ihrem Tesk",

  openDetails: "Details zu {product} öffnen",
  productOptions: "Optionen für {product}",
  productDetails: "Produktdetails",
  releaseNotes: "Versionshinweise",
  uninstall: "Deinstallieren",
  closeDetails: "Details schließen",
  beta: "Beta",

  installPermissionTitle: "Automatische Installation",
  installPermissionDescription:
    "Erlauben Sie Kelvo Tesk einmalig, Plug-ins an den Standardorten von macOS zu installieren und zu aktualisieren.",
  installPermissionEnable: "Automatische Installation aktivieren",
  installPermissionWaiting:
    "Erlauben Sie Kelvo Tesk in den Systemeinstellungen, im Hintergrund ausgeführt zu werden. Tesk setzt die Installation fort, sobald Sie zustimmen.",
  installPermissionOpenSettings: "Systemeinstellungen öffnen",
  installPermissionFailed: "Die automatische Installation konnte nicht aktiviert werden. Bitte versuchen Sie es erneut.",
  installPermissionCheckFailed:
    "Tesk konnte die Installationsberechtigungen nicht prüfen. Bitte versuchen Sie es erneut.",
  pleaseWait: "Bitte warten…",
  cancel: "Abbrechen",

  installPermissionApprovalRequired:
    "Erlauben Sie Kelvo Tesk in den Systemeinstellungen, im Hintergrund ausgeführt zu werden, und starten Sie die Installation dann erneut.",
  installPermissionUnavailable:
    "Der Installationsdienst von Kelvo Tesk ist nicht verfügbar. Öffnen Sie Kelvo Tesk erneut und versuchen Sie es noch einmal.",
  systemInstallerNotCompleted:
    "Das Installationsprogramm wurde geschlossen, bevor Tesk die ausgewählten Formate bestätigen konnte. Sie können es erneut versuchen.",
  requestThrottled: "Bitte warten Sie einige Sekunden, bevor Sie es erneut versuchen.",

  closeSettings: "Einstellungen schließen",
  pluginFormats: "Plug-in-Formate",
  installDetectVst3: "VST3-Plug-ins installieren und erkennen.",
  installDetectAu: "Audio-Unit-Plug-ins installieren und erkennen.",
  locations: "Speicherorte",
  customVst3Path: "Eigener VST3-Ordner",
  customVst3Description: "Einen anderen VST3-Speicherort statt des Systemstandards verwenden.",
  vst3Directory: "VST3-Ordner",
  contentPath: "Standardpfad für die Installation von Inhalten",
  choosePath: "{label} auswählen",
  teskUpdates: "Tesk-Updates",
  checkUpdates: "Nach Tesk-Updates suchen",
  support: "Support",
  checkAutomatically: "Automatisch suchen",
  checkAutomaticallyDescription: "Beim Start und im Hintergrund nach neuen Versionen von Kelvo Tesk suchen.",
  installAutomatically: "Automatisch installieren",
  installAutomaticallyDescription:
    "Signierte Tesk-Updates laden und neu starten, wenn gerade keine Installation und kein Formular in Bearbeitung ist. Möglicherweise ist eine Systemberechtigung erforderlich.",
  downloadAutomatically: "Automatisch laden",
  downloadAutomaticallyDescription: "Signierte Updates von Kelvo Tesk vorbereiten, bevor Sie zur Installation aufgefordert werden.",
  saveSettings: "Einstellungen speichern",
  settingsSaved: "Einstellungen gespeichert.",

  teskUpdateFound: "Update verfügbar",
  teskUpdateDownloading: "Update wird geladen",
  teskUpdateReady: "Update bereit",
  teskUpdateAutomaticRestart: "Kelvo Tesk wird automatisch neu gestartet.",
  teskUpdateWaitsForIdle: "Kelvo Tesk wird neu gestartet, sobald das Update möglich ist.",
  updatingTesk: "Kelvo Tesk wird aktualisiert",
  teskUpdateReopening: "Kelvo Tesk wird automatisch wieder geöffnet.",

  removeProduct: "{product} entfernen?",
  removeDescription: "Die ausgewählten Plug-in-Formate werden von diesem Computer entfernt.",
  removeCreativeData: "Auch kreative Daten entfernen",
  removeCreativeDataDescription:
    "Löscht auch lokale Presets und Produktdaten. Dies kann nicht rückgängig gemacht werden.",
  removing: "Wird entfernt…",
  uninstalled: "{product} wurde deinstalliert.",

  uninstallTesk: "Kelvo Tesk deinstallieren",
  uninstallTeskQuestion: "Kelvo Tesk deinstallieren?",
  uninstallTeskDescription:
    "Nur die App Kelvo Tesk wird entfernt. Ihre installierten Produkte und kreativen Daten bleiben erhalten.",
  removingTesk: "Tesk wird entfernt…",
};

export const de: StringTable = { ...en, ...texts };
